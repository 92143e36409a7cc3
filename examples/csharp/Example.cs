// SPDX-License-Identifier: MIT
// zqlib from C#: open a port, scan, read registers, read a group of devices,
// handle a failure; with --move also write a goal position (on real hardware
// that moves the device). Uses ZqLib.cs (the P/Invoke declarations).
//
//   Windows:  csc Example.cs ZqLib.cs          (zqlib_x64.dll / zqlib_x32.dll beside it)
//   Mono:     mcs -out:Example.exe Example.cs ZqLib.cs
//             mono Example.exe /tmp/ttyZQ1     (Example.exe.config, shipped beside this
//                                               file, maps the DLL names to libzqlib.so.0;
//                                               copy it beside Example.exe)
// Usage: Example PORT [BAUD [OFFSET_MS]] [--move]
// Exit status 0 when every step behaved as expected.
using System;
using ZqLib;

internal static class Example
{
    private static string Describe(ushort status)
    {
        var bits = (ZqStatus)(status & 0xFF00);
        int device = status & 0x00FF;
        return string.Format("0x{0:X4} ({1}{2})", status, bits,
                             device != 0 ? string.Format(", device error 0x{0:X2}", device) : "");
    }

    private static int Main(string[] argv)
    {
        bool move = Array.IndexOf(argv, "--move") >= 0;
        string[] args = Array.FindAll(argv, a => a != "--move");
        if (args.Length < 1 || args.Length > 3)
        {
            Console.Error.WriteLine("usage: Example PORT [BAUD [OFFSET_MS]] [--move]");
            return 2;
        }
        int baud = args.Length > 1 ? int.Parse(args[1]) : 1000000;
        Console.WriteLine("{0}-bit process", Environment.Is64BitProcess ? 64 : 32);

        IntPtr port = Zq.OpenPort(args[0], baud);
        if (port == IntPtr.Zero)
        {
            Console.Error.WriteLine("cannot open " + args[0]);
            return 1;
        }
        // Extra milliseconds for every reply (20 by default).
        if (args.Length > 2)
            Zq.SetTimeOutOffset(port, int.Parse(args[2]));
        bool ok = true;
        try
        {
            ushort status;
            uint count = 254;
            var found = new byte[254 * ZqConst.ScanEntrySize];
            Zq.Ping2(port, ref count, found, out status);
            Console.Write("{0} device(s):", count);
            for (int i = 0; i < count; ++i)
                Console.Write(" {0}", found[i * ZqConst.ScanEntrySize]);
            Console.WriteLine();
            ok &= count > 0;
            byte id = found[0];

            ushort model;
            ok &= Zq.ReadWordData(port, id, 0x00, out model, out status);
            Console.WriteLine("device {0}: model 0x{1:X4}, status {2}", id, model, Describe(status));

            if (move)
            {
                ok &= Zq.WriteWordData(port, id, 0x1E, 0x0123, out status);
                var goal = new byte[2];
                ok &= Zq.ReadBlockData(port, id, 0x1E, goal, 2, out status);
                Console.WriteLine("goal bytes {0:X2} {1:X2} (low byte first)", goal[0], goal[1]);
                ok &= goal[0] == 0x23 && goal[1] == 0x01;
            }
            else
            {
                var position = new byte[2];
                ok &= Zq.ReadBlockData(port, id, 0x24, position, 2, out status);
                Console.WriteLine("position bytes {0:X2} {1:X2} (low byte first); not moving it " +
                                  "(give --move to write a goal position)", position[0], position[1]);
            }

            // Raw packets: a ping of the device and its 6-byte reply.
            var reply = new byte[16];
            uint received = 0;
            ok &= Zq.TxPacket(port, id, ZqConst.InstPing, new byte[0], 0, out status) &&
                  Zq.RxPacket(port, reply, (uint)reply.Length, out received, 200, out status);
            Console.WriteLine("raw ping reply: {0}", BitConverter.ToString(reply, 0, (int)received));
            ok &= received == 6;

            // Position of every device found, with one group read.
            var request = new byte[2 + count];
            request[0] = 0x24;
            request[1] = 2;
            for (int i = 0; i < count; ++i)
                request[2 + i] = found[i * ZqConst.ScanEntrySize];
            var result = new byte[count * (2 + 3)];
            ok &= Zq.ReadSyncData(port, request, (uint)request.Length, result, out status);
            for (int i = 0; i < count; ++i)
                Console.WriteLine("device {0}: position 0x{1:X4}", result[i * 5],
                                  result[i * 5 + 3] | result[i * 5 + 4] << 8);

            // A device that is not on the bus: the call fails with a timeout.
            bool answered = Zq.Ping(port, 200, out status);
            Console.WriteLine("ping of 200: {0}, status {1}", answered, Describe(status));
            ok &= !answered && ((ZqStatus)status & ZqStatus.Timeout) != 0;

            // An ID a read may not use: refused before anything is sent.
            byte value;
            bool read = Zq.ReadByteData(port, ZqConst.BroadcastId, 0, out value, out status);
            Console.WriteLine("read of broadcast ID: {0}, status {1}", read, Describe(status));
            ok &= !read && (ZqStatus)status == ZqStatus.BadId;

            ok &= Zq.SetBaudrate(port, 115200) && Zq.Active(port);
            double t0 = Zq.GetQueryPerformanceCounter();
            ok &= Zq.Ping(port, id, out status) && Zq.GetQueryPerformanceCounter() >= t0;
        }
        finally
        {
            ok &= Zq.ClosePort(port);
        }
        Console.WriteLine(ok ? "all steps as expected" : "UNEXPECTED RESULT");
        return ok ? 0 : 1;
    }
}

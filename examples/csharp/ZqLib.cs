// SPDX-License-Identifier: MIT
// P/Invoke declarations of all 19 zqlib functions, for C# on Windows (and on
// Linux under Mono, with a dllmap to libzqlib.so; see docs/windows.md).
//
// - The DLL is chosen by the width of the process: zqlib_x64.dll in a 64-bit
//   process, zqlib_x32.dll in a 32-bit one (Environment.Is64BitProcess).
// - The 32-bit DLL uses __stdcall (CallingConvention.StdCall); on x64 there
//   is one calling convention.
// - ZQ_BOOL is one byte: marshalled as [return: MarshalAs(UnmanagedType.U1)]
//   bool (the default bool marshalling would read four bytes).
// - A ComPort is an IntPtr, valid from OpenPort until ClosePort.
// - Status words are ushort; see ZqStatus for the bits.
using System;
using System.Runtime.InteropServices;

namespace ZqLib
{
    /// <summary>Bits of the 16-bit status word.</summary>
    [Flags]
    public enum ZqStatus : ushort
    {
        None = 0,
        /// <summary>The device's error byte of the last accepted reply.</summary>
        DeviceMask = 0x00FF,
        Timeout = 0x0100,
        Checksum = 0x0200,
        Port = 0x0400,
        Invalid = 0x0800,
        Length = 0x1000,
        IdMismatch = 0x2000,
        BadId = 0x4000,
        NotReady = 0x8000,
    }

    /// <summary>Instruction codes, IDs and limits.</summary>
    public static class ZqConst
    {
        public const byte InstPing = 0x01;
        public const byte InstRead = 0x02;
        public const byte InstWrite = 0x03;
        public const byte InstReset = 0x06;
        public const byte InstSyncWrite = 0x83;
        public const byte BroadcastId = 0xFE;
        public const int MaxParams = 143;
        public const int MaxPorts = 256;
        public const int ScanEntrySize = 3;
        public const byte RxErrorMask = 0x50;
        public const byte ExchangeErrorMask = 0x58;
    }

    /// <summary>The library's functions (without their ZQ_ prefix), each
    /// calling into the DLL that matches the process.</summary>
    public static class Zq
    {
        /// <summary>Opens the serial device at name at baudrate bit/s; IntPtr.Zero on failure.</summary>
        public static IntPtr OpenPort(string name, int baudrate)
            => Environment.Is64BitProcess ? X64.ZQ_OpenPort(name, baudrate) : X86.ZQ_OpenPort(name, baudrate);

        /// <summary>Purges and closes the port and frees its record.</summary>
        public static bool ClosePort(IntPtr port)
            => Environment.Is64BitProcess ? X64.ZQ_ClosePort(port) : X86.ZQ_ClosePort(port);

        /// <summary>True while the port's device still answers.</summary>
        public static bool Active(IntPtr port)
            => Environment.Is64BitProcess ? X64.ZQ_Active(port) : X86.ZQ_Active(port);

        /// <summary>Changes the line speed; on failure the port keeps its old speed.</summary>
        public static bool SetBaudrate(IntPtr port, int baudrate)
            => Environment.Is64BitProcess ? X64.ZQ_SetBaudrate(port, baudrate) : X86.ZQ_SetBaudrate(port, baudrate);

        /// <summary>Milliseconds added to every reply timeout (20 after open).</summary>
        public static void SetTimeOutOffset(IntPtr port, int offset)
        { if (Environment.Is64BitProcess) X64.ZQ_SetTimeOutOffset(port, offset); else X86.ZQ_SetTimeOutOffset(port, offset); }

        /// <summary>Monotonic clock in milliseconds, arbitrary origin.</summary>
        public static double GetQueryPerformanceCounter()
            => Environment.Is64BitProcess ? X64.GetQueryPerformanceCounter() : X86.GetQueryPerformanceCounter();

        /// <summary>Builds and sends one instruction packet (n parameter bytes, 0..143).</summary>
        public static bool TxPacket(IntPtr port, byte id, byte instruction, byte[] parameters, uint n, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_TxPacket(port, id, instruction, parameters, n, out status) : X86.ZQ_TxPacket(port, id, instruction, parameters, n, out status);

        /// <summary>Receives one status packet into buffer within timeout ms.</summary>
        public static bool RxPacket(IntPtr port, byte[] buffer, uint bufferSize, out uint received, uint timeout, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_RxPacket(port, buffer, bufferSize, out received, timeout, out status) : X86.ZQ_RxPacket(port, buffer, bufferSize, out received, timeout, out status);

        /// <summary>Reads count (1..143) bytes at address of device id.</summary>
        public static bool ReadBlockData(IntPtr port, byte id, ushort address, byte[] data, uint count, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_ReadBlockData(port, id, address, data, count, out status) : X86.ZQ_ReadBlockData(port, id, address, data, count, out status);

        /// <summary>Reads a 16-bit register (low byte first on the wire).</summary>
        public static bool ReadWordData(IntPtr port, byte id, ushort address, out ushort value, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_ReadWordData(port, id, address, out value, out status) : X86.ZQ_ReadWordData(port, id, address, out value, out status);

        /// <summary>Reads one byte register.</summary>
        public static bool ReadByteData(IntPtr port, byte id, ushort address, out byte value, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_ReadByteData(port, id, address, out value, out status) : X86.ZQ_ReadByteData(port, id, address, out value, out status);

        /// <summary>Writes count (1..142) bytes at address of device id.</summary>
        public static bool WriteBlockData(IntPtr port, byte id, ushort address, byte[] data, uint count, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_WriteBlockData(port, id, address, data, count, out status) : X86.ZQ_WriteBlockData(port, id, address, data, count, out status);

        /// <summary>Writes a 16-bit register.</summary>
        public static bool WriteWordData(IntPtr port, byte id, ushort address, ushort value, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_WriteWordData(port, id, address, value, out status) : X86.ZQ_WriteWordData(port, id, address, value, out status);

        /// <summary>Writes one byte register.</summary>
        public static bool WriteByteData(IntPtr port, byte id, ushort address, byte value, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_WriteByteData(port, id, address, value, out status) : X86.ZQ_WriteByteData(port, id, address, value, out status);

        /// <summary>Pings device id.</summary>
        public static bool Ping(IntPtr port, byte id, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_Ping(port, id, out status) : X86.ZQ_Ping(port, id, out status);

        /// <summary>Resets device id; the port's exchanges then pause for 1000 ms.</summary>
        public static bool Reset(IntPtr port, byte id, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_Reset(port, id, out status) : X86.ZQ_Reset(port, id, out status);

        /// <summary>Sends block (1..143 bytes) as one broadcast SYNC_WRITE.</summary>
        public static bool WriteSyncData(IntPtr port, byte[] block, uint length, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_WriteSyncData(port, block, length, out status) : X86.ZQ_WriteSyncData(port, block, length, out status);

        /// <summary>Reads L bytes at one address from N devices; result holds N entries of L + 3 bytes.</summary>
        public static bool ReadSyncData(IntPtr port, byte[] request, uint length, byte[] result, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_ReadSyncData(port, request, length, result, out status) : X86.ZQ_ReadSyncData(port, request, length, result, out status);

        /// <summary>Broadcast ping; count in: capacity (1..254), out: entries (3 bytes each).</summary>
        public static bool Ping2(IntPtr port, ref uint count, byte[] results, out ushort status)
            => Environment.Is64BitProcess ? X64.ZQ_Ping2(port, ref count, results, out status) : X86.ZQ_Ping2(port, ref count, results, out status);
    }

    internal static class X64
    {
        private const string Dll = "zqlib_x64";

        [DllImport(Dll, EntryPoint = "ZQ_OpenPort", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr ZQ_OpenPort([MarshalAs(UnmanagedType.LPStr)] string name, int baudrate);

        [DllImport(Dll, EntryPoint = "ZQ_ClosePort", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_ClosePort(IntPtr port);

        [DllImport(Dll, EntryPoint = "ZQ_Active", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_Active(IntPtr port);

        [DllImport(Dll, EntryPoint = "ZQ_SetBaudrate", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_SetBaudrate(IntPtr port, int baudrate);

        [DllImport(Dll, EntryPoint = "ZQ_SetTimeOutOffset", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void ZQ_SetTimeOutOffset(IntPtr port, int offset);

        [DllImport(Dll, EntryPoint = "GetQueryPerformanceCounter", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern double GetQueryPerformanceCounter();

        [DllImport(Dll, EntryPoint = "ZQ_TxPacket", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_TxPacket(IntPtr port, byte id, byte instruction, byte[] parameters, uint n, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_RxPacket", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_RxPacket(IntPtr port, [Out] byte[] buffer, uint bufferSize, out uint received, uint timeout, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_ReadBlockData", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_ReadBlockData(IntPtr port, byte id, ushort address, [Out] byte[] data, uint count, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_ReadWordData", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_ReadWordData(IntPtr port, byte id, ushort address, out ushort value, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_ReadByteData", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_ReadByteData(IntPtr port, byte id, ushort address, out byte value, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_WriteBlockData", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_WriteBlockData(IntPtr port, byte id, ushort address, byte[] data, uint count, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_WriteWordData", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_WriteWordData(IntPtr port, byte id, ushort address, ushort value, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_WriteByteData", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_WriteByteData(IntPtr port, byte id, ushort address, byte value, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_Ping", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_Ping(IntPtr port, byte id, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_Reset", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_Reset(IntPtr port, byte id, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_WriteSyncData", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_WriteSyncData(IntPtr port, byte[] block, uint length, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_ReadSyncData", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_ReadSyncData(IntPtr port, byte[] request, uint length, [Out] byte[] result, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_Ping2", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_Ping2(IntPtr port, ref uint count, [Out] byte[] results, out ushort status);
    }

    internal static class X86
    {
        private const string Dll = "zqlib_x32";

        [DllImport(Dll, EntryPoint = "ZQ_OpenPort", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern IntPtr ZQ_OpenPort([MarshalAs(UnmanagedType.LPStr)] string name, int baudrate);

        [DllImport(Dll, EntryPoint = "ZQ_ClosePort", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_ClosePort(IntPtr port);

        [DllImport(Dll, EntryPoint = "ZQ_Active", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_Active(IntPtr port);

        [DllImport(Dll, EntryPoint = "ZQ_SetBaudrate", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_SetBaudrate(IntPtr port, int baudrate);

        [DllImport(Dll, EntryPoint = "ZQ_SetTimeOutOffset", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern void ZQ_SetTimeOutOffset(IntPtr port, int offset);

        [DllImport(Dll, EntryPoint = "GetQueryPerformanceCounter", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern double GetQueryPerformanceCounter();

        [DllImport(Dll, EntryPoint = "ZQ_TxPacket", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_TxPacket(IntPtr port, byte id, byte instruction, byte[] parameters, uint n, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_RxPacket", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_RxPacket(IntPtr port, [Out] byte[] buffer, uint bufferSize, out uint received, uint timeout, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_ReadBlockData", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_ReadBlockData(IntPtr port, byte id, ushort address, [Out] byte[] data, uint count, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_ReadWordData", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_ReadWordData(IntPtr port, byte id, ushort address, out ushort value, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_ReadByteData", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_ReadByteData(IntPtr port, byte id, ushort address, out byte value, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_WriteBlockData", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_WriteBlockData(IntPtr port, byte id, ushort address, byte[] data, uint count, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_WriteWordData", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_WriteWordData(IntPtr port, byte id, ushort address, ushort value, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_WriteByteData", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_WriteByteData(IntPtr port, byte id, ushort address, byte value, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_Ping", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_Ping(IntPtr port, byte id, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_Reset", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_Reset(IntPtr port, byte id, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_WriteSyncData", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_WriteSyncData(IntPtr port, byte[] block, uint length, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_ReadSyncData", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_ReadSyncData(IntPtr port, byte[] request, uint length, [Out] byte[] result, out ushort status);

        [DllImport(Dll, EntryPoint = "ZQ_Ping2", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool ZQ_Ping2(IntPtr port, ref uint count, [Out] byte[] results, out ushort status);
    }
}

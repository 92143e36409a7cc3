# SPDX-License-Identifier: MIT
"""Register maps: names, addresses, sizes, access and ranges of a device
model's registers.

The built-in map is the data file ``registers.json`` that ships inside this
package (the same file zqtool and the C++ API are built from): the common
layout, the map of a model no other file names. The package's ``models/``
folder holds a file a built-in model, each naming its model number(s); the
user's folder (:func:`user_models_dir`, ``~/.config/zqlib/models``) adds
models and takes built-in ones over, read at run time (:func:`model_maps`).
Another model's map is a JSON file of the same format, given to
:class:`Port` or read with :meth:`RegisterMap.load`.
"""

from __future__ import annotations

import json
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

DATA_FILE = Path(__file__).resolve().parent / "registers.json"
MODELS_DIR = Path(__file__).resolve().parent / "models"


@dataclass(frozen=True)
class Register:
    """One register: ``size`` is 1 or 2 bytes (low byte first); a write may
    carry ``minimum..maximum``."""

    name: str
    address: int
    size: int = 1
    writable: bool = True
    minimum: int = 0
    maximum: int = 0xFF
    unit: str = ""
    label: str = ""


def normalise_name(name: str) -> str:
    """Lower case, ``-`` and spaces as ``_``: ``"Goal-Position"`` -> ``"goal_position"``."""
    return name.lower().replace("-", "_").replace(" ", "_")


def _number(value: Any, field: str, low: int, high: int) -> int:
    if isinstance(value, str):
        text = value
        try:
            number = int(text[2:], 16) if text[:2].lower() == "0x" and len(text) > 2 else int(text, 10)
        except ValueError:
            number = None
    elif isinstance(value, int) and not isinstance(value, bool):
        text, number = str(value), value
    else:
        text, number = json.dumps(value), None
    if number is None:
        raise ValueError(f'{field}: expected an integer or a "0x.." string, not {text}')
    if not low <= number <= high:
        raise ValueError(f"{field}: {text} is outside {low}..{high}")
    return number


def _text(value: Any, field: str) -> str:
    if not isinstance(value, str):
        raise ValueError(f"{field}: expected a string, not {json.dumps(value)}")
    return value


def _register(entry: Any, where: str) -> Register:
    if not isinstance(entry, dict):
        raise ValueError(f"{where}: expected an object")
    if "name" not in entry:
        raise ValueError(f'{where}: no "name"')
    name = normalise_name(_text(entry["name"], where + ".name"))
    if not name:
        raise ValueError(f"{where}.name: empty")
    field = f"{where} ({name})"
    if "address" not in entry:
        raise ValueError(f'{field}: no "address"')
    address = _number(entry["address"], field + ".address", 0, 255)
    size = _number(entry.get("size", 1), field + ".size", 1, 2)
    if address + size > 256:
        raise ValueError(f"{field}: {size} bytes at 0x{address:02X} end past 0xFF")
    access = _text(entry.get("access", "RW"), field + ".access")
    if access not in ("R", "RW"):
        raise ValueError(f'{field}.access: must be "R" or "RW", not "{access}"')
    widest = 0xFFFF if size == 2 else 0xFF
    minimum = _number(entry.get("min", 0), field + ".min", 0, widest)
    maximum = _number(entry.get("max", widest), field + ".max", 0, widest)
    if minimum > maximum:
        raise ValueError(f"{field}: min {minimum} is above max {maximum}")
    unit = _text(entry.get("unit", ""), field + ".unit")
    label = _text(entry.get("label", name), field + ".label")
    return Register(name, address, size, access == "RW", minimum, maximum, unit, label)


class RegisterMap:
    """The registers of one device model, by name.

    ``error_bits`` names the device's eight error bits, bit 0 first;
    ``baud_clock`` gives its line speeds (``baud_clock / (code + 1)``).
    """

    def __init__(self, model: str, registers: Sequence[Register],
                 error_bits: Sequence[str], baud_clock: int = 2_000_000,
                 model_numbers: Sequence[int] = (), origin: str = "") -> None:
        self.model = model
        #: the model numbers the map is for (its "model_number"), if it says
        self.model_numbers: Tuple[int, ...] = tuple(model_numbers)
        #: the file it was read from, or "built-in ..."
        self.origin = origin or model
        self.baud_clock = baud_clock
        self.error_bits: Tuple[str, ...] = tuple(error_bits)
        self._by_name: Dict[str, Register] = {}
        ordered = sorted(registers, key=lambda r: r.address)
        for before, after in zip(ordered, ordered[1:]):
            if before.address + before.size > after.address:
                raise ValueError(f"registers {before.name} and {after.name} overlap")
        for register in ordered:
            if register.name in self._by_name:
                raise ValueError(f"register name {register.name} is used twice")
            self._by_name[register.name] = register

    @classmethod
    def from_json(cls, document: Any, origin: str = "map", *,
                  default_bits: Optional[Sequence[str]] = None) -> "RegisterMap":
        """A map from a parsed JSON document; ``ValueError`` names the bad
        field. Error bits the map does not name keep ``default_bits`` (the
        built-in map's names)."""
        try:
            if not isinstance(document, dict):
                raise ValueError("expected a JSON object")
            model = _text(document.get("model", origin), "model")
            numbers = document.get("model_number", [])
            if isinstance(numbers, list):
                if "model_number" in document and not numbers:
                    raise ValueError("model_number: an empty list (give the model number, "
                                     "or leave the field out)")
                model_numbers = [_number(n, f"model_number[{i}]", 0, 0xFFFF)
                                 for i, n in enumerate(numbers)]
            else:
                model_numbers = [_number(numbers, "model_number", 0, 0xFFFF)]
            baud_clock = _number(document.get("baud_clock", 2_000_000), "baud_clock", 1, 2**31 - 1)
            bits: List[str] = list(builtin_map().error_bits if default_bits is None else default_bits)
            given = document.get("error_bits", [])
            if not isinstance(given, list) or len(given) > 8:
                raise ValueError("error_bits: must be a list of at most 8 names, bit 0 first")
            for i, name in enumerate(given):
                bits[i] = _text(name, f"error_bits[{i}]")
            entries = document.get("registers")
            if not isinstance(entries, list):
                raise ValueError('no "registers" list')
            registers = [_register(entry, f"registers[{i}]") for i, entry in enumerate(entries)]
            return cls(model, registers, bits, baud_clock, model_numbers, origin)
        except ValueError as err:
            raise ValueError(f"register map {origin}: {err}") from None

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> "RegisterMap":
        """Reads a map from a JSON file (the format of the built-in one)."""
        try:
            with open(path, encoding="utf-8") as file:
                document = json.load(file)
        except json.JSONDecodeError as err:
            raise ValueError(f"register map {os.fspath(path)}: {err}") from None
        return cls.from_json(document, os.fspath(path))

    def __getitem__(self, name: str) -> Register:
        """The register named ``name`` (``"goal_position"``, ``"Goal-Position"``)."""
        if not isinstance(name, str):
            raise TypeError(f"a register name is a str, not {type(name).__name__}")
        try:
            return self._by_name[normalise_name(name)]
        except KeyError:
            raise KeyError(f"the register map ({self.model}) has no register named {name!r}") from None

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and normalise_name(name) in self._by_name

    def __iter__(self) -> Iterator[Register]:
        return iter(self._by_name.values())

    def __len__(self) -> int:
        return len(self._by_name)

    def __repr__(self) -> str:
        return f"<zqlib.RegisterMap {self.model!r}: {len(self)} registers>"


_builtin: Optional[RegisterMap] = None


def builtin_map() -> RegisterMap:
    """The built-in map: the common layout of this class of device."""
    global _builtin
    if _builtin is None:
        with open(DATA_FILE, encoding="utf-8") as file:
            _builtin = RegisterMap.from_json(json.load(file), "built-in",
                                             default_bits=[f"bit {i}" for i in range(8)])
    return _builtin


def user_models_dir() -> Optional[Path]:
    """The user's folder of model maps: ``$XDG_CONFIG_HOME/zqlib/models``,
    else ``~/.config/zqlib/models``; on Windows ``%APPDATA%\\zqlib\\models``.
    None when no variable gives a place."""
    if sys.platform == "win32":
        appdata = os.environ.get("APPDATA")
        return Path(appdata) / "zqlib" / "models" if appdata else None
    config = os.environ.get("XDG_CONFIG_HOME", "")
    if config.startswith("/"):  # a relative one is to be ignored
        return Path(config) / "zqlib" / "models"
    home = os.environ.get("HOME")
    return Path(home) / ".config" / "zqlib" / "models" if home else None


def _model_files(folder: Optional[Path]) -> List[Path]:
    if folder is None or not folder.is_dir():
        return []
    return sorted(p for p in folder.iterdir() if p.suffix == ".json")


def model_maps(user_dir: Union[str, "os.PathLike[str]", None] = None) -> Dict[int, RegisterMap]:
    """The maps of the known models by model number: the common layout's
    number, the built-in models (the package's ``models/``), then the files
    of the user's folder (``user_dir``, else :func:`user_models_dir`), which
    take a number over from a built-in map. Read anew at each call.
    ``ValueError`` names a bad file, one without a model number, or two
    files of the user's folder that name one model."""
    maps: Dict[int, RegisterMap] = {}
    for number in builtin_map().model_numbers:
        maps[number] = builtin_map()
    for path in _model_files(MODELS_DIR):
        loaded = RegisterMap.load(path)
        for number in loaded.model_numbers:
            maps[number] = loaded
    users: Dict[int, RegisterMap] = {}
    folder = Path(user_dir) if user_dir is not None else user_models_dir()
    for path in _model_files(folder):
        loaded = RegisterMap.load(path)
        if not loaded.model_numbers:
            raise ValueError(f'register map {path}: no "model_number" (a map of the model folder '
                             f'names the model number(s) it describes, e.g. "0x0B20")')
        for number in loaded.model_numbers:
            if number in users:
                raise ValueError(f"register map {path}: model 0x{number:04X} is described by "
                                 f"{users[number].origin} too")
            users[number] = loaded
    maps.update(users)
    return maps


def model_map(model_number: int, user_dir: Union[str, "os.PathLike[str]", None] = None
              ) -> Optional[RegisterMap]:
    """The map of the model that reports ``model_number`` in its register
    0x00, or None for a model no map names (whose registers are those of
    :func:`builtin_map`, the common layout)."""
    return model_maps(user_dir).get(model_number)

#!/usr/bin/env python3
"""The folder order checked again on a build's object files (run by scripts/check_order.sh).

The include check sees only `#include` lines; a declaration can still sit in one folder while its
body sits in another, and a forward declaration can call past the order without an include. This
reads what the compiler wrote instead: the objects of core/src and server/src (ostrel_core, detgen,
ostrel_server) and the program's, as the build lists them, through binutils (objdump, readelf, addr2line) and their debug information (the build's
-g1 is enough). It fails when

  - a function or variable defined in one folder is declared in a file of another: the debug
    information of every object that uses an outside symbol names the file that declared it, and
    that of the object that defines it names the file of its body;
  - a folder's code uses what a folder it does not sit on defines: every relocation of a code or
    data section that points at a global symbol another object, or this one, defines for good
    (weak and inline definitions are everyone's), from a file whose folder may not reach the
    folder of that symbol's body.

A unity batch (-DOSTREL_UNITY=ON) joins several sources in one object: a definition is then placed
by the file its debug information names (or the line table at its address), and a use by the
function or variable that holds it, when that is a .cpp's own. A use in a copy made for the whole
batch (a template's, an inline function's) counts only when every source of the batch is on the
wrong side of the order: a build without unity batches, where each object is one source, sees
every use.

Input on stdin, one line a folder: `tree<TAB>folder<TAB>folders it may reach` (space-separated),
as check_order.sh works them out from the READMEs' tables. Arguments: the build directory.
"""

import bisect
import os
import re
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

TREES = ("core/src", "server/src")
TREE_PATH = re.compile(r"(?:^|/)((?:core|server)/src)/(.+)$")
DIE = re.compile(r"^\s*<(\d+)><([0-9a-f]+)>: Abbrev Number: (\d+)(?: \((DW_TAG_\w+)\))?")
ATTR = re.compile(r"^\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(.*)$")
FORM = re.compile(r"^\([a-z_0-9]+\)\s*")  # readelf -W's "(data1) 46", "(strp) (offset: 0x5b): name"
STRING = re.compile(r"^\((?:indirect (?:line )?string|offset)[^)]*\):\s*(.*)$")
REF = re.compile(r"<0x([0-9a-f]+)>")
KEPT_ATTRS = {
    "DW_AT_name",
    "DW_AT_linkage_name",
    "DW_AT_MIPS_linkage_name",
    "DW_AT_decl_file",
    "DW_AT_declaration",
    "DW_AT_low_pc",
    "DW_AT_ranges",
    "DW_AT_location",
    "DW_AT_specification",
    "DW_AT_abstract_origin",
    "DW_AT_external",
}
# Sections whose relocations are not uses of the code: debug information, unwinding.
NOT_USES = re.compile(r"^\.(debug_|eh_frame|gcc_except_table|note)")


def run(args):
    out = subprocess.run(args, check=True, capture_output=True, text=True, errors="replace")
    return out.stdout


def tree_file(path, comp_dir=""):
    """(tree, path under the tree) of a source path, or None outside core/src and server/src."""
    if comp_dir and not path.startswith("/"):
        path = os.path.join(comp_dir, path)
    m = TREE_PATH.search(os.path.normpath(path))
    return (m.group(1), m.group(2)) if m else None



def readelf_lines(path, dump):
    """The lines of `readelf --debug-dump=DUMP` of an object; the reader stops when the caller does."""
    proc = subprocess.Popen(
        ["readelf", "-W", "--debug-dump=" + dump, path],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        errors="replace",
    )
    try:
        yield from proc.stdout
    finally:
        proc.stdout.close()
        proc.kill()
        proc.wait()

class Order:
    def __init__(self, lines):
        self.reach = {}  # (tree, folder) -> set of folders it may use, itself included
        self.allowed = set()  # (tree, folder that declares, folder above it that defines)
        for line in lines:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "allow" and len(parts) == 4:
                self.allowed.add((parts[1], parts[2], parts[3]))
                continue
            if len(parts) < 2:
                continue
            tree, folder = parts[0], parts[1]
            reach = set(parts[2].split()) if len(parts) > 2 else set()
            reach.add(folder)
            self.reach[(tree, folder)] = reach
        self.folders = {t: {f for (tt, f) in self.reach if tt == t} for t in TREES}

    def folder_of(self, tf):
        """The folder of the order a tree file belongs to: its longest folder with a row."""
        tree, rel = tf
        d = os.path.dirname(rel)
        while d:
            if d in self.folders.get(tree, ()):
                return (tree, d)
            d = os.path.dirname(d)
        return None

    def lets_be(self, declarer, owner):
        """Whether the README lets `declarer` declare what `owner` defines, and call it so."""
        return declarer[0] == owner[0] and (declarer[0], declarer[1], owner[1]) in self.allowed

    def may_use(self, user, owner):
        if user == owner:
            return True
        if user[0] != owner[0]:
            return owner[0] == "core/src" and user[0] == "server/src"  # server sits on all of core
        return owner[1] in self.reach[user]


class Object:
    """What one object file says: its symbols, its debug information's declarations and
    definitions, its sources, and its relocations."""

    def __init__(self, path, kind):
        self.path = path
        self.kind = kind  # "library" or "program"
        self.sources = []  # tree files compiled into it
        self.symbols = []  # (name, binding, section, value, size)
        self.declared = {}  # symbol -> tree file of a declaration
        self.defined_in = {}  # symbol -> tree file of its body
        self.relocs = []  # (section, offset, symbol)

    def read(self):
        self.read_symbols()
        files, comp_dir = self.read_file_table()
        self.read_debug_info(files, comp_dir)
        if self.kind == "library":
            self.read_relocations()
        return self

    def read_symbols(self):
        for line in run(["objdump", "-t", "-w", self.path]).splitlines():
            m = re.match(r"^([0-9a-f]{16}) (.{7}) (\S+)\s+([0-9a-f]{16})\s+(.*)$", line)
            if not m:
                continue
            value, flags, section, size, name = m.groups()
            name = name.split()[-1] if name else name
            if flags[0] in "gu" and flags[1] != "w" and section not in ("*UND*", "*ABS*"):
                binding = "strong" if flags[0] == "g" else "unique"
            elif section == "*UND*":
                binding = "undefined"
            elif flags[0] == "l":
                binding = "local"
            else:
                binding = "weak"
            self.symbols.append((name, binding, section, int(value, 16), int(size, 16)))

    def read_file_table(self):
        """The line table's file names by index, and the compile directory."""
        dirs, files, comp_dir = [], [], ""
        table = None
        for line in readelf_lines(self.path, "rawline"):
            if "The Directory Table" in line:
                table = "dirs"
                continue
            if "The File Name Table" in line:
                table = "files"
                continue
            if "Line Number Statements" in line:
                break
            fields = line.split("\t")
            if table == "dirs" and len(fields) >= 3 and fields[0].strip().isdigit():
                dirs.append(fields[-1].split("): ", 1)[-1].strip())
            elif table == "files" and len(fields) >= 5 and fields[0].strip().isdigit():
                d = int(fields[2].strip())
                name = fields[-1].split("): ", 1)[-1].strip()
                files.append(name if name.startswith("/") else os.path.join(dirs[d] if d < len(dirs) else "", name))
        if dirs:
            comp_dir = dirs[0]
        return files, comp_dir

    def read_debug_info(self, files, comp_dir):
        dies = {}
        order = []
        cur = None
        for line in readelf_lines(self.path, "info"):
            m = DIE.match(line)
            if m:
                cur = None
                tag = m.group(4)
                if tag in ("DW_TAG_subprogram", "DW_TAG_variable", "DW_TAG_compile_unit"):
                    cur = {"tag": tag, "depth": int(m.group(1))}
                    dies[int(m.group(2), 16)] = cur
                    order.append(cur)
                continue
            if cur is None:
                continue
            a = ATTR.match(line)
            if not a or a.group(1) not in KEPT_ATTRS:
                continue
            value = FORM.sub("", a.group(2).strip())
            s = STRING.match(value)
            if s:
                value = s.group(1).strip()
            cur[a.group(1)] = value

        def linkage(die, seen=0):
            for key in ("DW_AT_linkage_name", "DW_AT_MIPS_linkage_name"):
                if key in die:
                    return die[key]
            for key in ("DW_AT_specification", "DW_AT_abstract_origin"):
                if key in die and seen < 8:
                    r = REF.search(die[key])
                    target = dies.get(int(r.group(1), 16)) if r else None
                    if target:
                        return linkage(target, seen + 1)
            if "DW_AT_external" in die and "DW_AT_name" in die:
                return die["DW_AT_name"]  # extern "C"
            return None

        def decl_file(die, seen=0):
            if "DW_AT_decl_file" in die:
                try:
                    i = int(die["DW_AT_decl_file"].split()[0], 0)
                except ValueError:
                    return None
                return files[i] if i < len(files) else None
            for key in ("DW_AT_specification", "DW_AT_abstract_origin"):
                if key in die and seen < 8:
                    r = REF.search(die[key])
                    target = dies.get(int(r.group(1), 16)) if r else None
                    if target:
                        return decl_file(target, seen + 1)
            return None

        for die in order:
            if die["tag"] == "DW_TAG_compile_unit":
                name = die.get("DW_AT_name", "")
                self.unit = os.path.normpath(os.path.join(comp_dir, name)) if name else ""
                continue
            sym = linkage(die)
            if not sym:
                continue
            f = decl_file(die)
            tf = tree_file(f, comp_dir) if f else None
            if not tf:
                continue
            has_body = any(k in die for k in ("DW_AT_low_pc", "DW_AT_ranges")) or (
                die["tag"] == "DW_TAG_variable" and "DW_AT_location" in die and "DW_AT_declaration" not in die
            )
            if "DW_AT_declaration" in die and not has_body:
                self.declared.setdefault(sym, tf)
            elif has_body:
                self.defined_in.setdefault(sym, tf)

        unit = getattr(self, "unit", "")
        if unit.endswith(".cxx"):
            # A unity batch: its sources as the batch file beside the object lists them.
            local = self.path[: -len(".o")]
            batch = local if local.endswith(".cxx") and os.path.exists(local) else unit
            self.sources = read_unity_sources(batch) if os.path.exists(batch) else []
        else:
            tf = tree_file(unit)
            self.sources = [tf] if tf else []

    def user_at(self, section, offset):
        """The tree .cpp whose own function or variable holds `offset` of `section`, or None when
        the holder is everyone's (a template's or an inline function's copy, a table the
        compiler made) or a header's: any source of the object may have made it."""
        if not hasattr(self, "_holders"):
            self._holders, self._starts = {}, {}
            for name, binding, sec, value, size in self.symbols:
                if size > 0 and binding != "undefined":
                    self._holders.setdefault(sec, []).append((value, size, name, binding))
            for held in self._holders.values():
                held.sort()
        held = self._holders.get(section, [])
        starts = self._starts.setdefault(section, [h[0] for h in held])
        for k in range(bisect.bisect_right(starts, offset) - 1, -1, -1):
            value, size, name, binding = held[k]
            if offset < value + size:
                if binding == "weak":
                    return None
                tf = self.defined_in.get(name.split(".")[0])  # "f.cold", "f.isra.0": parts of f
                if tf and tf[1].endswith(".cpp"):
                    return tf
                return None
        return None

    def read_relocations(self):
        section = None
        for line in run(["objdump", "-r", "-w", self.path]).splitlines():
            m = re.match(r"^RELOCATION RECORDS FOR \[(.+)\]:$", line)
            if m:
                section = None if NOT_USES.match(m.group(1)) else m.group(1)
                continue
            if section is None:
                continue
            fields = line.split(None, 2)
            if len(fields) < 3 or not re.fullmatch(r"[0-9a-f]+", fields[0]):
                continue
            name = re.sub(r"[+-]0x[0-9a-f]+$", "", fields[2].strip())
            if not name or name.startswith(".") or name.startswith("*"):
                continue  # a section of this file (its own code or data), or no symbol
            self.relocs.append((section, int(fields[0], 16), name))


def read_object(listed):
    return Object(*listed).read()


def read_unity_sources(path):
    sources = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r'^\s*#\s*include\s*"([^"]+)"', line)
            if m:
                tf = tree_file(m.group(1))
                if tf:
                    sources.append(tf)
    return sources


def find_objects(build):
    """The objects of the libraries and the program, as the build lists them (stale objects of
    removed sources left out), or as the directory holds them without a Ninja build file."""
    if os.path.exists(os.path.join(build, "build.ninja")):
        found = []
        for line in run(["ninja", "-C", build, "-t", "targets", "all"]).splitlines():
            target = line.split(":", 1)[0].strip()
            if not target.endswith(".o"):
                continue
            path = os.path.join(build, target)
            kind = object_kind(target, path)
            if not kind:
                continue
            if not os.path.exists(path):
                raise SystemExit(f"check_order: {path} is not built; build {build} first")
            found.append((path, kind))
        return sorted(found)
    found = []
    for root, dirs, files in os.walk(build):
        for f in files:
            path = os.path.join(root, f)
            kind = object_kind(os.path.relpath(path, build), path) if f.endswith(".o") else None
            if kind:
                found.append((path, kind))
    return sorted(found)


def object_kind(target, path):
    """"library" for an object of core/src or server/src sources (the libraries, detgen among
    them), "program" for the server program's, None for tests, benchmarks and the rest."""
    if target.startswith("app/") and "/server.dir/" in target:
        return "program"
    if re.search(r"\.dir/src/", target):
        return "library"
    if "/Unity/" in target and target.endswith(".cxx.o"):
        batch = path[: -len(".o")]
        if os.path.exists(batch) and read_unity_sources(batch):
            return "library"
    return None


def addr2line_files(obj, section, offsets):
    """For each offset in `section`, the innermost frame of the inline chain in the tree."""
    proc = subprocess.run(
        ["addr2line", "-a", "-i", "-e", obj, "-j", section] + [hex(o) for o in offsets],
        capture_output=True,
        text=True,
        errors="replace",
    )
    out = proc.stdout if proc.returncode == 0 else ""  # a section without lines places nothing
    result, current = {}, None
    for line in out.splitlines():
        if line.startswith("0x"):
            current = int(line, 16)
            continue
        if current is None or current in result:
            continue
        tf = tree_file(line.rsplit(":", 1)[0].split(" (discriminator")[0])
        if tf:
            result[current] = tf
    return result


def main():
    if len(sys.argv) != 2:
        print("usage: check_order_objects.py BUILD_DIR < reach table", file=sys.stderr)
        return 2
    build = sys.argv[1]
    order = Order(sys.stdin)
    listed = find_objects(build)
    libraries = [o for o in listed if o[1] == "library"]
    if not libraries:
        print(f"check_order: no object of core/src or server/src under {build}; build it first", file=sys.stderr)
        return 1
    jobs = max(1, min(8, os.cpu_count() or 1))
    with ProcessPoolExecutor(jobs) as pool:
        objects = list(pool.map(read_object, listed, chunksize=4))

    failures = set()

    def fail(text):
        failures.add(text)

    # Where each symbol defined for good has its body: the file its debug information names, or
    # the object's one source.
    # A unity batch of several folders places the rest by the line table at their address.
    body = {}  # symbol -> tree file
    for obj in objects:
        if obj.kind != "library":
            continue
        unplaced = {}  # section -> [(address, symbol)]
        for name, binding, section, value, size in obj.symbols:
            if binding != "strong":
                continue
            tf = obj.defined_in.get(name)
            if not tf and len({order.folder_of(s) for s in obj.sources}) == 1:
                tf = obj.sources[0]
            if tf:
                body.setdefault(name, tf)
            else:
                unplaced.setdefault(section, []).append((value, name))
        for section, items in unplaced.items():
            placed = addr2line_files(obj.path, section, sorted({v for v, _ in items}))
            for value, name in items:
                if value in placed:
                    body.setdefault(name, placed[value])

    def demangle(names):
        if not names:
            return {}
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
        return dict(zip(names, out.splitlines()))

    # A declaration in one folder of what another folder defines.
    mismatched = []
    declared_in = {}  # symbol -> the folders that declare it
    for obj in objects:
        for sym, decl in obj.declared.items():
            tf = body.get(sym)
            if not tf:
                continue
            where, there = order.folder_of(decl), order.folder_of(tf)
            if not where or not there:
                continue
            declared_in.setdefault(sym, set()).add(where)
            if where != there and not order.lets_be(where, there):
                mismatched.append((sym, decl, tf))
    names = demangle(sorted({m[0] for m in mismatched}))
    for sym, decl, tf in mismatched:
        fail(f"{names.get(sym, sym)} is declared in {'/'.join(decl)} but defined in {'/'.join(tf)}")

    # A use of what a folder above defines.
    uses = []  # (user file, symbol, body file)
    for obj in objects:
        if obj.kind != "library" or not obj.sources:
            continue
        source_folders = {order.folder_of(s) for s in obj.sources}
        source_folders.discard(None)
        if not source_folders:
            continue
        for section, offset, sym in obj.relocs:
            tf = body.get(sym)
            if not tf:
                continue
            owner = order.folder_of(tf)
            if not owner:
                continue
            if all(order.may_use(f, owner) for f in source_folders):
                continue
            if len(obj.sources) == 1:
                uses.append((obj.sources[0], sym, tf))
                continue
            user = obj.user_at(section, offset)
            if user:
                uses.append((user, sym, tf))
                continue
            # Made for the whole batch: a use of the order's wrong side only when every source of
            # the batch is on it (a build without unity batches tells them apart).
            wrong = [s for s in obj.sources if order.folder_of(s) and not order.may_use(order.folder_of(s), owner)]
            if len(wrong) == len(obj.sources):
                uses.append((wrong[0], sym, tf))
    names = demangle(sorted({u[1] for u in uses}))
    for user, sym, tf in uses:
        uf, owner = order.folder_of(user), order.folder_of(tf)
        if uf is None or owner is None or order.may_use(uf, owner):
            continue
        if order.lets_be(uf, owner) and declared_in.get(sym, set()) <= {uf}:
            continue  # through the user's own declaration, as its README lets it
        fail(
            f"{'/'.join(user)} uses {names.get(sym, sym)}, defined in {'/'.join(tf)}, "
            f"but {uf[1]} does not sit on {owner[1]}"
        )

    for text in sorted(failures):
        print(f"check_order: {text}", file=sys.stderr)
    if not failures:
        n = sum(1 for o in objects if o.kind == "library")
        print(f"check_order: the objects of {build} keep the folder order ({n} library objects, {len(body)} definitions)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks of the Windows build, run by tests/win32/run.sh.

    checks.py pe KIND WINDOWS_BUILD LINUX_BUILD
        reads every .AEX of WINDOWS_BUILD/plugins as a PE file: for KIND
        i686 a 32-bit i386 DLL (PE32), for x86_64 a 64-bit x86-64 DLL (PE32+),
        that imports only system DLLs and exports `main` alone; its PIPL
        resource, property by property, against the values every module of
        that kind carries and against the PiPL the build generated; About
        dialog 102; the brush bitmaps' names, sizes and depths, and their
        bytes against the pictures the Linux build drew. The set of modules
        equals the Linux build's.
    checks.py renders WINDOWS_BUILD LINUX_BUILD FIXTURE OUT_DIR
        renders every effect with hazmora.exe under Wine and with the Linux
        hazmora for a few parameter sets and compares the pictures pixel by
        pixel.

Each check prints one line; the last line is "N passed, N failed".
"""
import concurrent.futures
import os
import re
import struct
import subprocess
import sys
import zlib



def read_deliverables():
    """{module file: (effect name, [brush resource names])} from the build's list of modules."""
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "modules", "deliverables.txt")
    modules = {}
    for line in open(table):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        brushes = [entry.split("=")[0] for entry in fields[3].split(",")] if len(fields) > 3 else []
        modules[fields[1]] = ("QF " + fields[0], brushes)
    return modules


# Every deliverable: effect name by module file, and the brush pictures it carries.
MODULES = read_deliverables()
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll", "gdi32.dll", "advapi32.dll"}

# Per kind of Windows build: the PE machine and optional-header magic, how
# the check names the file, and the PiPL's entry-point key and API version
# (32-bit modules: legacy records, 11.0; 64-bit modules: current records, 13.28).
KINDS = {
    # The 32-bit kind reports the classic out flags alone; the 64-bit kind also
    # deep colour and the second set (SmartFX, float, flattened sequence data,
    # many threads), which its PiPL carries as eGL2.
    "i686": {"machine": 0x14C, "magic": 0x10B, "what": "a 32-bit i386 DLL", "entry_key": "wx86", "api_version": (11, 0),
             "out_flags": 0x040085F7, "out_flags2": None},
    "x86_64": {"machine": 0x8664, "magic": 0x20B, "what": "a 64-bit x86-64 DLL (PE32+)", "entry_key": "8664",
               "api_version": (13, 28), "out_flags": 0x060085F7, "out_flags2": 0x08801400},
}

RT_BITMAP, RT_DIALOG = 2, 5
LANG_EN_US = 1033

passed = 0
failed = 0


def check(ok, what):
    global passed, failed
    print(("ok: " if ok else "FAILED: ") + what, flush=True)
    if ok:
        passed += 1
    else:
        failed += 1
    return ok


def finish():
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


# --- PE files -------------------------------------------------------------

class PE:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, _, _, optional_size, self.characteristics) = struct.unpack_from("<HHIIIHH", d, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", d, opt)[0]
        # The data directories follow the fields whose width differs: 32-bit
        # in PE32, 64-bit (image base, stack and heap sizes) in PE32+.
        if self.magic == 0x10B:
            dirs_at = opt + 96
        elif self.magic == 0x20B:
            dirs_at = opt + 112
        else:
            raise ValueError(f"neither PE32 nor PE32+ (magic {self.magic:#x})")
        count = struct.unpack_from("<I", d, dirs_at - 4)[0]
        self.dirs = [struct.unpack_from("<II", d, dirs_at + 8 * i) for i in range(count)]
        self.sections = []
        at = opt + optional_size
        for i in range(sections):
            name, vsize, va, raw_size, raw_at = struct.unpack_from("<8sIIII", d, at + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), va, max(vsize, raw_size), raw_at))

    def offset(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def cstring(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("latin-1")

    def exports(self):
        rva, size = self.dirs[0]
        if rva == 0:
            return []
        at = self.offset(rva)
        (_, _, _, _, _, _, functions, names, _, names_rva, _) = struct.unpack_from("<IIHHIIIIIII", self.data, at)
        result = [self.cstring(struct.unpack_from("<I", self.data, self.offset(names_rva) + 4 * i)[0]) for i in range(names)]
        return functions, result

    def imports(self):
        rva, _ = self.dirs[1]
        found = []
        at = self.offset(rva)
        while True:
            entry = struct.unpack_from("<IIIII", self.data, at)
            if entry == (0, 0, 0, 0, 0):
                return found
            found.append(self.cstring(entry[3]))
            at += 20

    def resources(self):
        """{(type, name, language): bytes}; string names as str, ids as int."""
        rva, _ = self.dirs[2]
        base = self.offset(rva)
        d = self.data
        found = {}

        def name_of(entry_name):
            if entry_name & 0x80000000:
                at = base + (entry_name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", d, at)[0]
                return d[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            return entry_name

        def walk(at, path):
            named, ids = struct.unpack_from("<HH", d, at + 12)
            for i in range(named + ids):
                entry_name, target = struct.unpack_from("<II", d, at + 16 + 8 * i)
                key = path + (name_of(entry_name),)
                if target & 0x80000000:
                    walk(base + (target & 0x7FFFFFFF), key)
                else:
                    data_rva, size, _, _ = struct.unpack_from("<IIII", d, base + target)
                    start = self.offset(data_rva)
                    found[key] = d[start:start + size]

        walk(base, ())
        return found


def counted(text):
    data = bytes([len(text)]) + text.encode("latin-1")
    return data + b"\0" * (-len(data) % 4)


# The PiPL's properties with the values every module of the kind carries.
def expected_pipl(effect_name, kind):
    flags2 = KINDS[kind]["out_flags2"]
    second = [] if flags2 is None else [("eGL2", struct.pack("<I", flags2))]
    return [
        ("kind", b"TKFe"),
        ("name", counted(effect_name)),
        ("catg", counted("Vantorix Hazmora")),
        (KINDS[kind]["entry_key"], b"main\0\0\0\0"),
        ("ePVR", struct.pack("<HH", 2, 0)),
        ("eSVR", struct.pack("<HH", *KINDS[kind]["api_version"])),
        ("eVER", struct.pack("<I", 0x000E0000)),
        ("eINF", struct.pack("<H", 0)),
        ("eGLO", struct.pack("<I", KINDS[kind]["out_flags"])),
    ] + second + [
        ("eMNA", counted(effect_name)),
        ("aeFL", struct.pack("<I", 0)),
    ]


def parse_pipl(data):
    """[(vendor, key, id, length, data)] or raises."""
    leading, version, count = struct.unpack_from("<HII", data, 0)
    if (leading, version) != (1, 0):
        raise ValueError(f"header {leading}, {version}")
    at = 10
    props = []
    for _ in range(count):
        vendor, key, pid, length = struct.unpack_from("<4s4sII", data, at)
        at += 16
        props.append((vendor[::-1].decode("latin-1"), key[::-1].decode("latin-1"), pid, length, data[at:at + length]))
        at += (length + 3) // 4 * 4
    if at != len(data):
        raise ValueError(f"{len(data) - at} bytes after the last property")
    return props


def check_pipl(file, data, effect_name, generated, kind):
    try:
        props = parse_pipl(data)
    except (ValueError, struct.error) as e:
        return check(False, f"{file}: PIPL readable ({e})")
    expected = expected_pipl(effect_name, kind)
    check(len(props) == len(expected) and [p[1] for p in props] == [k for k, _ in expected],
          f"{file}: PIPL holds the {len(expected)} properties in order ({', '.join(p[1] for p in props)})")
    for (vendor, key, pid, length, value), (want_key, want_value) in zip(props, expected):
        ok = vendor == "8BIM" and key == want_key and pid == 0 and length == len(want_value) and value == want_value
        check(ok, f"{file}: PIPL {key} = {value.hex()} (length {length})")
    check(data == generated, f"{file}: PIPL resource equals the generated PiPL, byte for byte")


def utf16z(d, at):
    end = at
    while d[end:end + 2] != b"\0\0":
        end += 2
    return d[at:end].decode("utf-16-le"), end + 2


def sz_or_ord(d, at):
    if d[at:at + 2] == b"\xff\xff":
        return struct.unpack_from("<H", d, at + 2)[0], at + 4
    return utf16z(d, at)


def check_dialog(file, d):
    try:
        ver, sig, _, ex_style, style, items, x, y, cx, cy = struct.unpack_from("<HHIIIHhhhh", d, 0)
        at = 26
        menu, at = sz_or_ord(d, at)
        cls, at = sz_or_ord(d, at)
        caption, at = utf16z(d, at)
        points, weight, italic, charset = struct.unpack_from("<HHBB", d, at)
        font, at = utf16z(d, at + 6)
        controls = []
        for _ in range(items):
            at = (at + 3) // 4 * 4
            _, c_ex, c_style, c_x, c_y, c_cx, c_cy, c_id = struct.unpack_from("<IIIhhhhI", d, at)
            c_class, at = sz_or_ord(d, at + 24)
            c_text, at = sz_or_ord(d, at)
            extra = struct.unpack_from("<H", d, at)[0]
            at += 2 + extra
            controls.append((c_id, c_class, (c_x, c_y, c_cx, c_cy), c_style, c_text))
    except (struct.error, ValueError) as e:
        return check(False, f"{file}: dialog 102 readable ({e})")
    WS_POPUP, WS_CAPTION, WS_SYSMENU, DS_MODALFRAME, DS_SETFONT, DS_FIXEDSYS = (
        0x80000000, 0x00C00000, 0x00080000, 0x80, 0x40, 0x08)
    check((ver, sig) == (1, 0xFFFF), f"{file}: dialog 102 is an extended template")
    check(style == WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS and ex_style == 0,
          f"{file}: dialog style {style:#010x}")
    check((x, y, cx, cy) == (0, 0, 255, 101), f"{file}: dialog at ({x}, {y}), {cx} x {cy}")
    check(caption == "Vantorix Plugin" and menu == "" and cls == "", f"{file}: caption \"{caption}\"")
    check((font, points) == ("MS Shell Dlg", 8), f"{file}: font \"{font}\" {points} pt")
    WS_CHILD, WS_VISIBLE, WS_TABSTOP, WS_BORDER, BS_DEFPUSHBUTTON, SS_NOPREFIX = (
        0x40000000, 0x10000000, 0x00010000, 0x00800000, 0x1, 0x80)
    BUTTON, STATIC = 0x80, 0x82
    expected = [
        (1, BUTTON, (198, 80, 50, 14), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, "OK"),
        (11, STATIC, (7, 18, 241, 13), WS_CHILD | WS_VISIBLE | WS_BORDER | SS_NOPREFIX, ""),
        (12, STATIC, (7, 31, 241, 13), WS_CHILD | WS_VISIBLE | WS_BORDER | SS_NOPREFIX, ""),
    ]
    check(len(controls) == 3, f"{file}: dialog has {len(controls)} controls")
    for got, want in zip(controls, expected):
        check(got == want, f"{file}: control {got[0]}: class {got[1]}, {got[2]}, style {got[3]:#010x}, \"{got[4]}\"")


def check_bitmaps(file, resources, brushes, linux_build):
    stem = file[:-4]
    names = sorted(str(k[1]) for k in resources if k[0] == RT_BITMAP)
    check(names == sorted(brushes), f"{file}: bitmaps {names or 'none'}")
    for name in sorted(brushes):
        key = (RT_BITMAP, name, LANG_EN_US)
        if not check(key in resources, f"{file}: bitmap {name} in language 1033"):
            continue
        d = resources[key]
        header, width, height, planes, bits = struct.unpack_from("<IiiHH", d, 0)
        # Square 8-bit (the grey table) or 24-bit pictures with a 40-byte header.
        check(header == 40 and width == height > 0 and planes == 1 and bits in (8, 24),
              f"{file}: {name} is {width} x {height}, {bits}-bit (header {header})")
        linux_picture = os.path.join(linux_build, "brushes", f"{stem}.{name}.dib")
        same = os.path.exists(linux_picture) and open(linux_picture, "rb").read() == d
        check(same, f"{file}: {name} holds the Linux build's picture")


def pe_checks(kind, windows_build, linux_build):
    plugins = os.path.join(windows_build, "plugins")
    files = sorted(f for f in os.listdir(plugins) if f.upper().endswith(".AEX"))
    linux_files = sorted(f for f in os.listdir(os.path.join(linux_build, "plugins")) if f.upper().endswith(".AEX"))
    missing = sorted(set(linux_files) - set(files))
    extra = sorted(set(files) - set(linux_files))
    check(not missing and not extra, f"the Windows build has the Linux build's {len(linux_files)} modules"
          + (f" (missing: {', '.join(missing)})" if missing else "") + (f" (extra: {', '.join(extra)})" if extra else ""))
    for file in files:
        if not check(file in MODULES, f"{file} is a deliverable"):
            continue
        effect_name, brushes = MODULES[file]
        try:
            pe = PE(os.path.join(plugins, file))
        except (ValueError, struct.error) as e:
            check(False, f"{file}: a PE file ({e})")
            continue
        want = KINDS[kind]
        check(pe.machine == want["machine"] and pe.characteristics & 0x2000 and pe.magic == want["magic"],
              f"{file}: {want['what']}")
        functions, names = pe.exports()
        check(names == ["main"] and functions == 1, f"{file}: exports {names} ({functions} functions)")
        dlls = [n.lower() for n in pe.imports()]
        check(set(dlls) <= SYSTEM_DLLS, f"{file}: imports only system DLLs ({', '.join(dlls)})")
        resources = pe.resources()
        pipl_key = ("PIPL", 16000, LANG_EN_US)
        if check(pipl_key in resources, f"{file}: PIPL 16000 in language 1033"):
            generated_path = os.path.join(windows_build, "modules", effect_name[3:] + ".pipl")
            generated = open(generated_path, "rb").read() if os.path.exists(generated_path) else b""
            check_pipl(file, resources[pipl_key], effect_name, generated, kind)
        dialog_key = (RT_DIALOG, 102, LANG_EN_US)
        if check(dialog_key in resources, f"{file}: dialog 102 in language 1033"):
            check_dialog(file, resources[dialog_key])
        check_bitmaps(file, resources, brushes, linux_build)
    return finish()


# --- Renders ----------------------------------------------------------------

def read_png(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGB or RGBA PNG."""
    d = open(path, "rb").read()
    if d[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG")
    at, idat, header = 8, b"", None
    while at < len(d):
        length, kind = struct.unpack_from(">I4s", d, at)
        body = d[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}")
    bpp = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line) if bpp == 4 else bytes(
            sum(([line[3 * x], line[3 * x + 1], line[3 * x + 2], 255] for x in range(width)), [])))
        previous = line
    return width, height, rows


def parse_params(text):
    """[(index, name, kind, details)] from `hazmora params`."""
    params = []
    for line in text.splitlines()[1:]:
        m = re.match(r'\s*(\d+)\s+"([^"]*)"\s+(\S+)\s+default (.*)$', line)
        if m:
            params.append((int(m.group(1)), m.group(2), m.group(3), m.group(4)))
    return params


def number(text):
    return f"{float(text):.4f}".rstrip("0").rstrip(".")


# A few parameter sets per effect: the defaults; low quality at a later
# frame with Blend 50; every parameter moved off its default; the first
# slider animated; and each other choice of every popup.
def render_cases(params):
    cases = [("defaults", [])]
    names = {p[1] for p in params}
    low = ["--quality", "low", "--frame", "4"] + (["--set", "Blend=50"] if "Blend" in names else [])
    cases.append(("low quality, frame 4, Blend 50", low))
    varied = ["--frame", "2"]
    points = iter(["35%,40%", "65%,70%", "30%,75%", "70%,30%"] * 4)
    for index, name, kind, details in params:
        if name == "Blend":
            continue
        if kind == "slider":
            m = re.search(r"valid (\S+) to (\S+), slider (\S+) to (\S+)", details)
            lo, hi = float(m.group(3)), float(m.group(4))
            value = min(max(lo + 0.37 * (hi - lo), float(m.group(1))), float(m.group(2)))
            varied += ["--set", f"{index}={number(value)}"]
        elif kind == "angle":
            varied += ["--set", f"{index}=33"]
        elif kind == "point":
            varied += ["--set", f"{index}={next(points)}"]
        elif kind == "colour":
            varied += ["--set", f"{index}=51,102,204"]
        elif kind == "checkbox":
            varied += ["--set", f"{index}={'on' if details.startswith('off') else 'off'}"]
        elif kind == "popup":
            count = len(re.findall(r"\b\d+=", details))
            varied += ["--set", f"{index}={count}"]
    cases.append(("every parameter moved", varied))
    # An animated slider: simulations check it out at every replayed step.
    for index, name, kind, details in params:
        if kind == "slider" and name != "Blend":
            m = re.search(r"valid (\S+) to (\S+), slider (\S+) to (\S+)", details)
            lo, hi = float(m.group(3)), float(m.group(4))
            start = min(max(lo + 0.1 * (hi - lo), float(m.group(1))), float(m.group(2)))
            end = min(max(lo + 0.6 * (hi - lo), float(m.group(1))), float(m.group(2)))
            cases.append((f"\"{name}\" keyed from {number(start)} to {number(end)}, frame 5",
                          ["--key", f"{index}@0={number(start)}", "--key", f"{index}@8={number(end)}", "--frame", "5"]))
            break
    for index, name, kind, details in params:
        if kind == "popup":
            default = int(details.split()[0])
            count = len(re.findall(r"\b\d+=", details))
            for choice in range(1, count + 1):
                if choice != default:
                    cases.append((f"{name} {choice}", ["--set", f"{index}={choice}"]))
    return cases


def run(command, env=None):
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)


def render_checks(windows_build, linux_build, fixture, out_dir):
    linux = os.path.join(linux_build, "bin", "hazmora")
    windows = os.path.join(windows_build, "bin", "hazmora.exe")
    os.makedirs(out_dir, exist_ok=True)
    listing = run([linux, "list"]).stdout.splitlines()
    effects = [line.split()[1] for line in listing if line.startswith("QF ")]
    windows_listing = run(["wine", windows, "list"])
    check(sorted(line.split()[1] for line in windows_listing.stdout.splitlines() if line.startswith("QF ")) == sorted(effects),
          f"hazmora.exe lists the effects the Linux build lists ({len(effects)})")
    jobs = []
    for effect in effects:
        cases = render_cases(parse_params(run([linux, "params", effect]).stdout))
        for n, (label, options) in enumerate(cases):
            stem = os.path.join(out_dir, f"{effect}-{n}")
            jobs.append((effect, label, options, stem))

    def render(job):
        effect, label, options, stem = job
        a = run([linux, "render", effect, fixture, stem + "-linux.png"] + options)
        b = run(["wine", windows, "render", effect, fixture, stem + "-windows.png"] + options)
        return job, a, b

    shares = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(2, (os.cpu_count() or 2) // 2)) as pool:
        for (effect, label, options, stem), a, b in pool.map(render, jobs):
            what = f"{effect}, {label}"
            if not check(a.returncode == 0 and b.returncode == 0,
                         f"{what}: rendered on both ({a.stderr.strip()} {b.stderr.strip()})".rstrip(" ()") ):
                continue
            wa, ha, ra = read_png(stem + "-linux.png")
            wb, hb, rb = read_png(stem + "-windows.png")
            if not check((wa, ha) == (wb, hb), f"{what}: same size"):
                continue
            same = worst = 0
            for row_a, row_b in zip(ra, rb):
                if row_a == row_b:
                    same += wa
                    continue
                for x in range(wa):
                    pa, pb = row_a[4 * x:4 * x + 4], row_b[4 * x:4 * x + 4]
                    if pa == pb:
                        same += 1
                    else:
                        worst = max(worst, max(abs(i - j) for i, j in zip(pa, pb)))
            total = wa * ha
            s = shares.setdefault(effect, [0, 0, 0])
            s[0] += same
            s[1] += total
            s[2] = max(s[2], worst)
            # Every byte must match: the modules round the same way on both
            # systems, and on these pictures the two C libraries' functions
            # agree to the last bit.
            check(same == total,
                  f"{what}: {same} of {total} pixels identical, largest difference {worst}")
    print("identical pixels per effect:")
    for effect, (same, total, worst) in sorted(shares.items()):
        print(f"  {effect:14} {100.0 * same / total:8.4f} %  ({same} of {total}, largest difference {worst})")
    return finish()


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "pe" and sys.argv[2] in KINDS:
        return pe_checks(*sys.argv[2:])
    if len(sys.argv) == 6 and sys.argv[1] == "renders":
        return render_checks(*sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

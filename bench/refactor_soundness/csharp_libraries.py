"""C# libraries taken from Debian's source packages: reading the source index, fetching a package's
upstream tarballs (each checked against the index before it is unpacked), reading an MSBuild
project, and choosing the projects that build as libraries. The rule that chooses them is written
in trees.py."""

from __future__ import annotations

import hashlib
import json
import re
import shutil
import subprocess
import sys
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath, PureWindowsPath

from .common import note, run

MIRROR = "http://deb.debian.org/debian"
SOURCES_INDEX = "dists/bookworm/main/source/Sources.xz"
RELEASE = "dists/bookworm/Release"
# Where mono keeps the framework assemblies it installs with mcs.
MONO_FRAMEWORK = Path("/usr/lib/mono/4.5")


@dataclass
class SourcePackage:
    name: str
    version: str
    directory: str
    build_depends: list[str]
    files: list[tuple[str, int, str]]  # (name, size, SHA-256)


def parse_sources(text: str) -> list[SourcePackage]:
    """The stanzas of a Sources index; a field's continuation lines begin with a blank."""
    packages = []
    for stanza in re.split(r"\n\s*\n", text):
        fields: dict[str, str] = {}
        key = None
        for line in stanza.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        if "Package" not in fields:
            continue
        depends = []
        for f in ("Build-Depends", "Build-Depends-Indep", "Build-Depends-Arch"):
            for alternative in re.split(r"[,|]", fields.get(f, "")):
                m = re.match(r"\s*([a-z0-9][a-z0-9+.-]*)", alternative)
                if m:
                    depends.append(m.group(1))
        files = []
        for line in fields.get("Checksums-Sha256", "").splitlines():
            parts = line.split()
            if len(parts) == 3:
                files.append((parts[2], int(parts[1]), parts[0]))
        packages.append(SourcePackage(fields["Package"], fields.get("Version", ""),
                                      fields.get("Directory", ""), depends, files))
    return packages


def upstream_tarballs(package: SourcePackage) -> list[tuple[str, int, str]]:
    """The package's upstream sources: every tarball but Debian's own packaging."""
    return [f for f in package.files
            if re.search(r"\.tar\.(?:gz|bz2|xz|lzma)$", f[0]) and ".debian.tar." not in f[0]]


class ChecksumMismatch(Exception):
    pass


def verify(path: Path, size: int, sha256: str) -> None:
    """Raises unless the file has the size and SHA-256 the index gives."""
    data = path.read_bytes()
    got = hashlib.sha256(data).hexdigest()
    if len(data) != size or got != sha256:
        raise ChecksumMismatch(f"{path.name}: {len(data)} bytes, SHA-256 {got}; the index "
                               f"gives {size} bytes, {sha256}")


def fetch(url: str, dest: Path) -> str | None:
    """Downloads `url` to `dest` (kept: a rebuild does not download again); None, or why not."""
    if dest.is_file():
        return None
    part = dest.with_name(dest.name + ".part")
    try:
        with urllib.request.urlopen(url, timeout=120) as r, open(part, "wb") as out:
            shutil.copyfileobj(r, out)
    except urllib.error.HTTPError as e:
        part.unlink(missing_ok=True)
        return f"HTTP {e.code}"
    except (urllib.error.URLError, TimeoutError, OSError) as e:
        part.unlink(missing_ok=True)
        return f"not fetched: {e}"
    part.rename(dest)
    return None


def fetch_verified(url: str, dest: Path, size: int, sha256: str) -> str | None:
    """`fetch`, then the checksum: a mismatch stops the whole build, loudly."""
    why = fetch(url, dest)
    if why:
        return why
    try:
        verify(dest, size, sha256)
    except ChecksumMismatch as e:
        bad = dest.with_name(dest.name + ".bad")
        dest.rename(bad)
        sys.exit(f"checksum mismatch, kept as {bad}: {e}")
    return None


def source_index(cache: Path) -> list[SourcePackage]:
    """bookworm's main source index, checked against the Release file's SHA-256."""
    cache.mkdir(parents=True, exist_ok=True)
    release = cache / "Release"
    why = fetch(f"{MIRROR}/{RELEASE}", release)
    if why:
        sys.exit(f"cannot fetch the Release file: {why}")
    m = re.search(r"^ ([0-9a-f]{64})\s+(\d+) main/source/Sources\.xz$",
                  release.read_text().split("\nSHA256:", 1)[-1], re.M)
    if not m:
        sys.exit("the Release file names no main/source/Sources.xz")
    index = cache / "Sources.xz"
    why = fetch_verified(f"{MIRROR}/{SOURCES_INDEX}", index, int(m.group(2)), m.group(1))
    if why:
        sys.exit(f"cannot fetch the source index: {why}")
    text = subprocess.run(["xz", "-dc", str(index)], check=True, stdout=subprocess.PIPE
                          ).stdout.decode("utf-8", "replace")
    return parse_sources(text)


# --- MSBuild projects -------------------------------------------------------------------------

@dataclass
class Project:
    path: Path                     # the .csproj
    assembly: str                  # the name its library is written under
    output: str                    # Library, Exe, WinExe
    sources: list[Path]            # what it compiles, existing or not
    references: list[str]          # assembly names, without version or key
    project_references: list[Path]  # other .csproj files
    defines: list[str]
    problems: list[str] = field(default_factory=list)


def _local(tag: str) -> str:
    return tag.rsplit("}", 1)[-1]


def _project_path(base: Path, include: str) -> Path:
    """A path as a project writes it (backslashes, relative to the project), on this system."""
    parts = PureWindowsPath(include.replace("/", "\\")).parts
    return Path(base, *parts)


def _on_disk(path: Path) -> Path:
    """`path`, or the file whose name differs from it only in case (a project written on a system
    that ignores case), else `path` unchanged."""
    if path.exists():
        return path
    found = Path(path.anchor)
    for part in path.parts[1:]:
        if part == "..":
            found = found.parent
            continue
        if (found / part).exists():
            found = found / part
            continue
        try:
            same = [c for c in found.iterdir() if c.name.lower() == part.lower()]
        except OSError:
            return path
        if len(same) != 1:
            return path
        found = same[0]
    return found


def _expand(base: Path, include: str) -> list[Path]:
    if "*" not in include and "?" not in include:
        return [_on_disk(Path(*_normal(_project_path(base, include).parts)))]
    pattern = str(PurePosixPath(*PureWindowsPath(include.replace("/", "\\")).parts))
    return sorted(p for p in base.glob(pattern) if p.is_file())


def _released(condition: str) -> bool:
    """Whether a property group's condition holds for the configuration the library is built in:
    Release, any platform; an unconditioned group always does."""
    if not condition:
        return True
    return "Release" in condition and "Debug" not in condition


def read_project(path: Path) -> Project:
    """What an MSBuild project builds: the `Compile` items (wildcards expanded; none at all in a
    project of the newer SDK form means every .cs below it, bin and obj left out), its references
    and the symbols the Release configuration defines."""
    root = ET.fromstring(path.read_bytes())
    base = path.parent
    assembly, output = path.stem, "Library"
    defines: list[str] = []
    sources: list[Path] = []
    references: list[str] = []
    project_refs: list[Path] = []
    removed: set[Path] = set()
    for el in root.iter():
        tag = _local(el.tag)
        if tag == "PropertyGroup" and _released(el.get("Condition", "")):
            for prop in el:
                name, text = _local(prop.tag), (prop.text or "").strip()
                if name == "AssemblyName" and text and "$(" not in text:
                    assembly = text
                elif name == "OutputType" and text:
                    output = text
                elif name == "DefineConstants":
                    defines += [d for d in re.split(r"[;,\s]+", text)
                                if re.fullmatch(r"[A-Za-z_]\w*", d)]
        elif tag == "Compile":
            if el.get("Include"):
                for include in el.get("Include").split(";"):
                    if include.strip():
                        sources += _expand(base, include.strip())
            if el.get("Remove"):
                removed |= set(_expand(base, el.get("Remove")))
        elif tag == "Reference" and el.get("Include"):
            references.append(el.get("Include").split(",")[0].strip())
        elif tag == "ProjectReference" and el.get("Include"):
            project_refs.append(_project_path(base, el.get("Include")))
    if root.get("Sdk"):
        sources += sorted(p for p in base.rglob("*.cs")
                          if not {"bin", "obj"} & set(p.relative_to(base).parts))
    seen: set[Path] = set()
    unique = []
    for s in sources:
        s = Path(*_normal(s.parts))
        if s not in seen and s not in removed:
            seen.add(s)
            unique.append(s)
    return Project(path, assembly, output, unique, references,
                   [_on_disk(Path(*_normal(p.parts))) for p in project_refs],
                   sorted(set(defines)))


def _normal(parts: tuple[str, ...]) -> list[str]:
    """Parts with `..` resolved without touching the disk (a link may point at no file)."""
    out: list[str] = []
    for p in parts:
        if p == "..":
            if out and out[-1] not in ("/", ".."):
                out.pop()
        elif p != ".":
            out.append(p)
    return out


def framework_package(reference: str) -> str:
    """The Debian package that holds a mono framework assembly: System.Xml.Linq in
    libmono-system-xml-linq4.0-cil, Mono.Posix in libmono-posix4.0-cil."""
    name = reference.lower().replace(".", "-")
    return f"libmono-{name.removeprefix('mono-')}4.0-cil"


# --- choosing the projects --------------------------------------------------------------------

@dataclass
class Selection:
    tree: Path          # the tree being made; libraries go to libraries/<package>/
    work: Path          # unpacked tarballs, scratch
    cache: Path         # downloads, kept between builds
    debs_of: object     # unpack_debs(packages, into) -> version lines
    project_bytes: int
    total_bytes: int
    taken_bytes: int = 0
    projects: list[dict] = field(default_factory=list)
    versions: list[str] = field(default_factory=list)
    log: list[str] = field(default_factory=list)
    framework: dict[str, str] = field(default_factory=dict)  # assembly -> its dll in the tree
    known_debs: set[str] = field(default_factory=set)
    libraries: dict[str, str] = field(default_factory=dict)  # assembly -> a taken project's dll

    def say(self, line: str) -> None:
        self.log.append(line)
        note(line)

    def done(self) -> bool:
        return self.taken_bytes >= self.total_bytes

    def reference_args(self, names: list[str]) -> list[str]:
        """`-r:` for each framework assembly a project names: mcs's own by name, the others from
        their libmono package, unpacked into .refs/framework (with what they need) on first
        use. A name no package holds is left out; the compiler then says whether it mattered."""
        wanted = [n for n in names if n not in self.libraries
                  and not (MONO_FRAMEWORK / f"{n}.dll").is_file()
                  and n not in self.framework and framework_package(n) in self.known_debs]
        if wanted:
            closure = closure_of(sorted({framework_package(n) for n in wanted}))
            into = self.work / "framework-debs"
            self.versions += [v for v in self.debs_of(sorted(closure), into)
                              if v not in self.versions]
            dest = self.tree / ".refs/framework"
            dest.mkdir(parents=True, exist_ok=True)
            for dll in sorted((into / "usr/lib/mono/4.5").glob("*.dll")):
                if dll.exists() and not (dest / dll.name).exists():
                    shutil.copy(dll, dest / dll.name)
            shutil.rmtree(into)
            for n in wanted:
                if (dest / f"{n}.dll").is_file():
                    self.framework[n] = "{tree}/.refs/framework/" + f"{n}.dll"
        args = []
        for n in names:
            if n in self.libraries:
                args.append("-r:" + self.libraries[n])
            elif (MONO_FRAMEWORK / f"{n}.dll").is_file():
                args.append(f"-r:{n}.dll")
            elif n in self.framework:
                args.append("-r:" + self.framework[n])
        if (self.tree / ".refs/framework").is_dir():
            args.append("-lib:{tree}/.refs/framework")
        return args

    def package(self, pkg: SourcePackage, compile_library) -> None:
        """Judges one package's projects, in path order with each project's dependencies before
        it; `compile_library(args, sources, out)` answers (ok, first error)."""
        tarballs = upstream_tarballs(pkg)
        if not tarballs:
            self.say(f"passed {pkg.name}: no upstream tarball")
            return
        src = self.work / "src" / pkg.name
        shutil.rmtree(src, ignore_errors=True)
        src.mkdir(parents=True)
        for name, size, sha in tarballs:
            dest = self.cache / name
            why = fetch_verified(f"{MIRROR}/{pkg.directory}/{name}", dest, size, sha)
            if why:
                self.say(f"passed {pkg.name} {pkg.version}: {name}: {why}")
                shutil.rmtree(src)
                return
            # All of it: a project may sign with a key file or embed resources.
            r = run(["tar", "-xf", str(dest), "-C", str(src)])
            if r.returncode != 0:
                self.say(f"passed {pkg.name} {pkg.version}: {name} does not unpack: "
                         f"{r.stdout.strip()[:160]}")
                shutil.rmtree(src)
                return
        files = [p for p in src.rglob("*.csproj") if p.is_file()]
        if not files:
            self.say(f"passed {pkg.name} {pkg.version}: no .csproj")
            shutil.rmtree(src)
            return
        projects = {}
        for f in sorted(files, key=lambda p: str(p.relative_to(src))):
            try:
                projects[f] = read_project(f)
            except ET.ParseError as e:
                self.say(f"  project {f.relative_to(src)}: not read: {e}")
        taken_here: dict[Path, str] = {}  # .csproj -> its library in the tree
        owned: dict[Path, str] = {}      # source -> the project taken with it
        judged: set[Path] = set()
        before = len(self.projects)
        progress = True
        while progress and not self.done():
            progress = False
            for f, p in projects.items():
                if f in judged or self.done():
                    continue
                if any(r in projects and r not in judged for r in p.project_references):
                    continue  # its dependencies are judged first
                judged.add(f)
                progress = True
                why = self.project(pkg, src, p, taken_here, owned, compile_library)
                rel = f.relative_to(src)
                size = sum(s.stat().st_size for s in p.sources if s.is_file())
                self.say(f"  project {rel} ({size} bytes): " + (why or "taken"))
        for f in projects:
            if f not in judged and not self.done():
                self.say(f"  project {f.relative_to(src)}: its project references form a cycle")
        if len(self.projects) > before:
            self.versions.append(f"source {pkg.name} {pkg.version}")
            self.say(f"taken  {pkg.name} {pkg.version}: {len(self.projects) - before} projects")
        else:
            self.say(f"passed {pkg.name} {pkg.version}: no project builds as a library")
        shutil.rmtree(src)

    def project(self, pkg: SourcePackage, src: Path, p: Project, taken_here: dict,
                owned: dict, compile_library) -> str | None:
        """Takes the project into the tree, or says why not."""
        if p.output.lower() != "library":
            return f"output {p.output}, not a library"
        if not p.sources:
            return "compiles no file"
        for s in p.sources:
            if not s.is_relative_to(src):
                return f"compiles {s.name}, outside the package"
            if not s.is_file():
                return f"compiles {s.relative_to(src)}, which is not in the tarball"
            if s in owned:
                return f"shares {s.relative_to(src)} with {owned[s]}"
            if any(part.startswith(".") for part in s.relative_to(src).parts):
                return f"compiles {s.relative_to(src)}, in a hidden folder"
        size = sum(s.stat().st_size for s in p.sources)
        if size > self.project_bytes:
            return f"over the cap of {self.project_bytes} bytes of C#"
        missing = [r for r in p.project_references if r not in taken_here]
        if missing:
            return f"needs {missing[0].name}, not taken"
        args = self.reference_args(p.references)
        args += ["-r:" + taken_here[r] for r in p.project_references]
        args += [f"-define:{d}" for d in p.defines]
        out = self.tree / ".refs/libraries" / pkg.name / f"{p.assembly}.dll"
        if out.exists():
            return f"writes {out.name}, as a project taken before it does"
        rels = [Path("libraries", pkg.name, s.relative_to(src)) for s in p.sources]
        for s, r in zip(p.sources, rels):
            (self.tree / r).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(s, self.tree / r)
        out.parent.mkdir(parents=True, exist_ok=True)
        ok, why = compile_library([a.replace("{tree}", str(self.tree)) for a in args], rels, out)
        if not ok:
            for r in rels:
                (self.tree / r).unlink()
            out.unlink(missing_ok=True)
            return f"does not build: {why.replace(str(self.tree) + '/', '')}"
        taken_here[p.path] = "{tree}/" + str(out.relative_to(self.tree))
        self.libraries.setdefault(p.assembly, taken_here[p.path])
        name = f"{pkg.name}/{p.path.relative_to(src)}"
        for s in p.sources:
            owned[s] = name
        self.projects.append({"project": name, "sources": [str(r) for r in rels], "args": args})
        self.taken_bytes += size
        return None

    def write_index(self) -> None:
        (self.tree / ".refs").mkdir(parents=True, exist_ok=True)
        (self.tree / ".refs/libraries.json").write_text(
            json.dumps({"projects": self.projects}, indent=1) + "\n")


def closure_of(packages: list[str]) -> set[str]:
    """The libmono packages `packages` need, themselves included (mono's corlib left out: mcs
    brings its own)."""
    deps = run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances",
                *packages]).stdout
    names = {l.strip() for l in deps.splitlines()}
    return {n for n in names | set(packages)
            if re.fullmatch(r"libmono-[a-z0-9.-]+-cil", n) and not n.startswith("libmono-corlib")}

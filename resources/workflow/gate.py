# The workflow gate script: read-only inspections of a checkout for the
# workflow stages. Run as `python3 -I -S -B -c <this text> COMMAND ...`.
#
#   artifact --repo PATH --contract-stdin   the snapshot: HEAD, index, every file's state, the
#                                           contracts' lint, the project's checks, secrets found
#                                           and the root REVIEW.md
#   diff --repo PATH                        HEAD against the working files, bounded
#   states --repo PATH --paths-stdin        the states of the listed paths
#
# It never writes to the checkout, never runs the repository's own code, and
# calls git with the repository's command hooks (fsmonitor, external diff,
# text conversion) turned off. A failure of its own prints "FAIL: <error>" on
# standard error, nothing on standard output, and exits with status 2.

import hashlib
import json
import os
import re
import stat
import subprocess
import sys

CHUNK = 1 << 20
MAX_STATES = 2000
DIFF_LIMIT = 100000
DIFF_CUT = "[Diff truncated; inspect the named files.]"
SECRET_FILE_LIMIT = 2 * CHUNK
MAX_SECRETS = 200
REVIEW_BYTES = 32768
REVIEW_CHARS = 8000
MAX_FAILURE_LINES = 12
MAX_PATTERNS = 50
MAX_PATTERN_CHARS = 200
MAX_WARNINGS = 10
GIT = ["git", "-c", "core.fsmonitor=false", "-c", "core.untrackedCache=false",
       "-c", "core.quotePath=false", "-c", "diff.external=", "-c", "color.ui=never"]


class GateError(Exception):
    pass


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def git(repo, *args, check=True):
    done = subprocess.run(GIT + ["-C", repo] + list(args), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise GateError("git %s failed: %s" % (args[0], message[-1] if message else done.returncode))
    return done


def head_of(repo):
    done = git(repo, "rev-parse", "--verify", "-q", "HEAD^{commit}", check=False)
    text = done.stdout.decode("utf-8", "replace").strip()
    return text if done.returncode == 0 and text else None


def index_state(repo):
    done = git(repo, "ls-files", "--stage", "-z", check=False)
    if done.returncode != 0:
        return None
    return hashlib.sha256(done.stdout).hexdigest()


def bad_name(name):
    if not name or "\\" in name or "\0" in name or name.startswith("/"):
        return True
    parts = name.split("/")
    return ".." in parts or ".git" in parts


def file_hash(path):
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
    fd = os.open(path, flags)
    try:
        digest = hashlib.sha256()
        while True:
            piece = os.read(fd, CHUNK)
            if not piece:
                return digest.hexdigest()
            digest.update(piece)
    finally:
        os.close(fd)


def own_state(repo, name, depth):
    path = os.path.join(repo, name)
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    except NotADirectoryError:
        return None
    mode = stat.S_IMODE(info.st_mode)
    if stat.S_ISLNK(info.st_mode):
        target = os.readlink(os.fsencode(path)).decode("utf-8", "replace")
        return {"kind": "symlink", "target": target, "mode": mode}
    if stat.S_ISDIR(info.st_mode):
        if os.path.lexists(os.path.join(path, ".git")) and depth < 3:
            inner = snapshot(path, depth + 1)
            return {"kind": "submodule", "mode": mode, "hash": inner["hash"], "head": inner["head"]}
        return {"kind": "directory", "mode": mode}
    if stat.S_ISREG(info.st_mode):
        try:
            return {"kind": "file", "hash": file_hash(path), "mode": mode}
        except OSError as error:
            return {"kind": "unreadable", "mode": mode, "error": error.strerror or type(error).__name__}
    kind = "fifo" if stat.S_ISFIFO(info.st_mode) else "socket" if stat.S_ISSOCK(info.st_mode) else "device"
    return {"kind": kind, "mode": mode, "device": info.st_rdev}


def path_state(repo, name, depth=0):
    parts = name.split("/")
    for end in range(1, len(parts)):
        ancestor = "/".join(parts[:end])
        if os.path.islink(os.path.join(repo, ancestor)):
            return {"kind": "shadowed", "ancestor": ancestor, "link": own_state(repo, ancestor, depth)}
    return own_state(repo, name, depth)


def listed_paths(repo):
    done = git(repo, "ls-files", "-z", "--cached", "--others", "--exclude-standard", check=False)
    if done.returncode != 0:
        raise GateError("the checkout is not a git repository")
    names, undecodable = [], 0
    for raw in done.stdout.split(b"\0"):
        if not raw:
            continue
        try:
            name = raw.decode("utf-8")
        except UnicodeDecodeError:
            undecodable += 1
            continue
        name = name.rstrip("/")
        if name and not bad_name(name):
            names.append(name)
    return sorted(set(names)), undecodable


def snapshot(repo, depth=0, extra=()):
    names, undecodable = listed_paths(repo)
    files = {name: path_state(repo, name, depth) for name in names}
    declared_extra = []
    for name in extra:
        if name not in files and not bad_name(name) and os.path.lexists(os.path.join(repo, name)):
            state = path_state(repo, name, depth)
            if state is not None and state.get("kind") != "directory":
                files[name] = state
                declared_extra.append(name)
    head = head_of(repo)
    index = index_state(repo)
    digest = hashlib.sha256(canonical({"files": files, "head": head, "index": index}).encode("utf-8"))
    return {"head": head, "index": index, "files": files, "hash": digest.hexdigest(),
            "declared_extra": sorted(declared_extra), "undecodable_paths": undecodable}


# Globs as the host compiles them: "?" and "*" stay inside a component, "**"
# as a whole component spans directories, [..] classes, {a,b} alternatives.
def glob_regex(glob):
    out, k, braces = [], 0, 0
    while k < len(glob):
        c = glob[k]
        if c == "\\":
            if k + 1 >= len(glob):
                raise ValueError("dangling escape")
            out.append(re.escape(glob[k + 1]))
            k += 2
        elif c == "?":
            out.append("[^/]")
            k += 1
        elif c == "*":
            run = k
            while run < len(glob) and glob[run] == "*":
                run += 1
            whole = run - k >= 2 and (k == 0 or glob[k - 1] == "/") and (run == len(glob) or glob[run] == "/")
            if whole and run == len(glob):
                out.append(".*")
            elif whole:
                out.append("(?:.*/)?")
                run += 1
            else:
                out.append("[^/]*")
            k = run
        elif c == "[":
            j, body = k + 1, "["
            if j < len(glob) and glob[j] == "!":
                body += "^"
                j += 1
            first = True
            while j < len(glob) and (glob[j] != "]" or first):
                body += "\\" + glob[j] if glob[j] in "\\^[]" else glob[j]
                first = False
                j += 1
            if j >= len(glob):
                raise ValueError("unclosed character class")
            out.append(body + "]")
            k = j + 1
        elif c == "{":
            if braces:
                raise ValueError("nested alternation")
            braces += 1
            out.append("(?:")
            k += 1
        elif c == "," and braces:
            out.append("|")
            k += 1
        elif c == "}" and braces:
            braces -= 1
            out.append(")")
            k += 1
        else:
            out.append(re.escape(c))
            k += 1
    if braces:
        raise ValueError("unclosed alternation")
    return re.compile("(?s:" + "".join(out) + r")\Z")


def is_glob(text):
    return any(c in text for c in "*?[")


def shown(text):
    return text if len(text) <= 80 else text[:79] + "\u2026"


def pattern_refusal(item):
    p = item.strip()
    if not p or any(c.isspace() for c in p):
        return None, "not a path pattern: %s" % shown(p)
    rest = p[2:] if p.startswith("./") else p[1:] if p.startswith("/") else p
    if not rest:
        return None, "not a path pattern: %s" % shown(p)
    if rest.startswith("/") or rest.startswith("~"):
        return None, "an absolute path is not a repository pattern: %s" % shown(p)
    parts = rest.split("/")
    if ".." in parts:
        return None, "a pattern that leaves the repository is not read: %s" % shown(p)
    if ".git" in parts:
        return None, "a pattern inside .git is not read: %s" % shown(p)
    if len(rest) > MAX_PATTERN_CHARS:
        return None, "a pattern longer than %d characters is not read: %s" % (MAX_PATTERN_CHARS, shown(p))
    if is_glob(rest):
        try:
            glob_regex(rest.rstrip("/"))
        except (ValueError, re.error):
            return None, "a pattern that does not compile is not read: %s" % shown(p)
    return rest, None


def pattern_matches(path, pattern):
    base = pattern[2:] if pattern.startswith("./") else pattern
    base = base.rstrip("/")
    if is_glob(base):
        try:
            return glob_regex(base).match(path) is not None
        except (ValueError, re.error):
            return False
    return path == base or path.startswith(base + "/")


# REVIEW.md: the code owners' failure lines and path lists. Data only.
SECTION_TITLES = {
    "failure looks like": "failure", "what failure looks like": "failure", "failure": "failure",
    "sensitive": "sensitive", "sensitive paths": "sensitive", "high risk": "sensitive",
    "low risk": "low", "low-risk paths": "low", "low": "low",
    "skip": "skip", "skip paths": "skip", "ignore": "skip",
}
HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*))?$")
BULLET = re.compile(r"^ ?[-*+][ \t]+(\S.*)$")
FENCE = re.compile(r"^ {0,3}(```|~~~)")


def section_name(title):
    title = " ".join(title.lower().split())
    title = title.rstrip("#.:;,!?-\u2013 \t")
    if title.startswith("the "):
        title = title[4:]
    return SECTION_TITLES.get(title)


def strip_comments(text):
    out, k = [], 0
    while True:
        start = text.find("<!--", k)
        if start < 0:
            out.append(text[k:])
            return "".join(out)
        out.append(text[k:start])
        end = text.find("-->", start + 4)
        if end < 0:
            return "".join(out)
        k = end + 3


def read_review_bytes(repo, warnings):
    path = os.path.join(repo, "REVIEW.md")
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        warnings.append("REVIEW.md is a symbolic link and is not read")
        return None
    if not stat.S_ISREG(info.st_mode):
        warnings.append("REVIEW.md is not a regular file and is not read")
        return None
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            warnings.append("REVIEW.md is not a regular file and is not read")
            return None
        data = b""
        while len(data) <= REVIEW_BYTES:
            piece = os.read(fd, REVIEW_BYTES + 1 - len(data))
            if not piece:
                break
            data += piece
    finally:
        os.close(fd)
    if len(data) > REVIEW_BYTES:
        warnings.append("REVIEW.md is longer than %d bytes; only the first %d are read" % (REVIEW_BYTES, REVIEW_BYTES))
        data = data[:REVIEW_BYTES]
    return data


def parse_review(text, lists, warnings):
    section, fence = None, None
    failure_over = False
    over = set()
    for line in strip_comments(text).split("\n"):
        line = line.rstrip("\r")
        if fence:
            if line.strip().startswith(fence):
                fence = None
            continue
        opened = FENCE.match(line)
        if opened:
            fence = opened.group(1)
            continue
        heading = HEADING.match(line)
        if heading and len(heading.group(1)) <= 2:
            section = section_name(heading.group(2) or "") if len(heading.group(1)) == 2 else None
            continue
        bullet = BULLET.match(line)
        if not bullet or section is None:
            continue
        item = bullet.group(1).strip()
        if section == "failure":
            if len(lists["failure"]) >= MAX_FAILURE_LINES:
                if not failure_over:
                    warnings.append("REVIEW.md names more than %d failure lines; the rest are not read" % MAX_FAILURE_LINES)
                    failure_over = True
                continue
            if len(item) > 300:
                warnings.append("a failure line in REVIEW.md is longer than 300 characters and is cut there")
                item = item[:1000]
            lists["failure"].append(item)
            continue
        quoted = re.search(r"`([^`]*)`", item)
        candidate = (quoted.group(1) if quoted else item).strip()
        if len(lists[section]) >= MAX_PATTERNS:
            if section not in over:
                warnings.append("REVIEW.md lists more than %d patterns under %s; the rest are not read" % (MAX_PATTERNS, section))
                over.add(section)
            continue
        accepted, refusal = pattern_refusal(candidate)
        if refusal:
            warnings.append(refusal)
        elif candidate.strip() not in lists[section]:
            lists[section].append(candidate.strip())


def review_policy(repo):
    try:
        if "REVIEW.md" not in os.listdir(repo):
            return None
    except OSError:
        return None
    lists = {"failure": [], "sensitive": [], "low": [], "skip": []}
    warnings, digest = [], None
    try:
        data = read_review_bytes(repo, warnings)
        if data is not None:
            digest = hashlib.sha256(data).hexdigest()
            text = data.decode("utf-8", "replace")
            if "\ufffd" in text and text.encode("utf-8") != data:
                warnings.append("REVIEW.md is not valid UTF-8; the bytes that are not were replaced")
            if len(text) > REVIEW_CHARS:
                warnings.append("REVIEW.md is longer than %d characters; only the first %d are read" % (REVIEW_CHARS, REVIEW_CHARS))
                text = text[:REVIEW_CHARS]
            parse_review(text, lists, warnings)
    except Exception as error:  # nothing in the file can fail an inspection
        lists = {"failure": [], "sensitive": [], "low": [], "skip": []}
        warnings = ["REVIEW.md could not be read (%s)" % type(error).__name__]
    distinct = []
    for warning in warnings:
        if warning not in distinct and len(distinct) < MAX_WARNINGS:
            distinct.append(warning)
    result = {"path": "REVIEW.md", "hash": digest, "warnings": distinct}
    result.update(lists)
    return result


# Secrets: the same vendor forms the host redacts, and private-key blocks.
SECRET_FORMS = [
    ("AWS access key", re.compile(r"(?<![A-Za-z0-9_-])(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Za-z0-9_-])")),
    ("GitHub token", re.compile(r"(?<![A-Za-z0-9_-])gh[pousr]_[A-Za-z0-9_-]{36,}")),
    ("GitHub token", re.compile(r"(?<![A-Za-z0-9_-])github_pat_[A-Za-z0-9_-]{50,}")),
    ("Slack token", re.compile(r"(?<![A-Za-z0-9_-])xox[abprs]-[A-Za-z0-9_-]{10,}")),
    ("Stripe live key", re.compile(r"(?<![A-Za-z0-9_-])[sr]k_live_[A-Za-z0-9_-]{20,}")),
    ("Anthropic API key", re.compile(r"(?<![A-Za-z0-9_-])sk-ant-[A-Za-z0-9_-]{32,}")),
    ("API key", re.compile(r"(?<![A-Za-z0-9_-])sk-(?:proj-)?[A-Za-z0-9_-]{32,}")),
    ("Google API key", re.compile(r"(?<![A-Za-z0-9_-])AIza[A-Za-z0-9_-]{35,}")),
    ("private key", re.compile(r"-----BEGIN [A-Z0-9 ]{0,48}PRIVATE KEY-----")),
]
ALLOW_MARKERS = ("gitleaks:allow", "pragma: allowlist secret")


def find_secrets(repo, files):
    found, allowed = [], []
    for name, state in sorted(files.items()):
        if len(found) + len(allowed) >= MAX_SECRETS:
            break
        if not state or state.get("kind") != "file":
            continue
        path = os.path.join(repo, name)
        try:
            if os.lstat(path).st_size > SECRET_FILE_LIMIT:
                continue
            with open(path, "rb") as handle:
                data = handle.read(SECRET_FILE_LIMIT)
        except OSError:
            continue
        if b"\0" in data[:8192]:
            continue
        text = data.decode("utf-8", "replace")
        for number, line in enumerate(text.split("\n"), 1):
            for kind, form in SECRET_FORMS:
                if form.search(line):
                    entry = {"path": name, "line": number, "kind": kind}
                    (allowed if any(m in line for m in ALLOW_MARKERS) else found).append(entry)
                    break
    return found, allowed


# The checks a repository defines, found from its build files; their bodies
# are recorded so that a change that rewrites a check can be seen.
def read_text(repo, name, limit=262144):
    path = os.path.join(repo, name)
    try:
        if os.path.islink(path) or not os.path.isfile(path):
            return None
        with open(path, "rb") as handle:
            return handle.read(limit).decode("utf-8", "replace")
    except OSError:
        return None


def make_targets(text):
    targets = {}
    current = None
    for line in text.split("\n"):
        match = re.match(r"^([A-Za-z0-9_.-]+)\s*:(?!=)", line)
        if match:
            current = match.group(1)
            targets.setdefault(current, [])
        elif current and line.startswith("\t"):
            targets[current].append(line.strip())
        elif line.strip() and not line.startswith("#"):
            current = None
    return targets


def project_sensors(repo):
    checks, bodies, skipped, coverage, mutation = [], {}, [], [], []

    def add(command, body):
        if command not in bodies:
            checks.append(command)
            bodies[command] = body

    package = read_text(repo, "package.json")
    if package is not None:
        try:
            scripts = json.loads(package).get("scripts") or {}
        except (ValueError, AttributeError):
            scripts = {}
            skipped.append({"check": "package.json", "why": "package.json is not valid JSON"})
        if isinstance(scripts, dict):
            for name in ("test", "lint", "typecheck", "check"):
                body = scripts.get(name)
                if not isinstance(body, str):
                    continue
                if name == "test" and "no test specified" in body:
                    skipped.append({"check": "npm test", "why": "the test script is npm's placeholder"})
                    continue
                add("npm test" if name == "test" else "npm run " + name, body)
            if any(os.path.exists(os.path.join(repo, n)) for n in ("stryker.conf.json", "stryker.config.json", "stryker.conf.js", "stryker.config.mjs")):
                mutation.append("npx --no-install stryker run --reporters clear-text")
    makefile = read_text(repo, "Makefile")
    if makefile is not None:
        targets = make_targets(makefile)
        for name in ("test", "check", "lint"):
            if name in targets:
                add("make " + name, "\n".join(targets[name]))
    cmake = read_text(repo, "CMakeLists.txt")
    if cmake is not None and re.search(r"(?i)\b(enable_testing|add_test|gtest_discover_tests)\s*\(", cmake):
        add("cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure", cmake)
    pyproject = read_text(repo, "pyproject.toml")
    pytest_ini = read_text(repo, "pytest.ini")
    if pytest_ini is not None or (pyproject is not None and "[tool.pytest" in pyproject) or \
            os.path.isdir(os.path.join(repo, "tests")) and any(
                n.startswith("test_") and n.endswith(".py") for n in os.listdir(os.path.join(repo, "tests"))):
        add("python3 -m pytest", pytest_ini if pytest_ini is not None else pyproject or "")
    cargo = read_text(repo, "Cargo.toml")
    if cargo is not None:
        add("cargo test", cargo)
        if os.path.exists(os.path.join(repo, ".cargo", "mutants.toml")):
            mutation.append("cargo mutants --no-shuffle")
    gomod = read_text(repo, "go.mod")
    if gomod is not None:
        add("go test ./...", gomod)
    return {"checks": checks, "bodies": bodies, "skipped": skipped, "coverage": coverage, "mutation": mutation}


def lint_patterns(kind, patterns, errors):
    for pattern in patterns:
        if not isinstance(pattern, str):
            errors.append("%s holds a value that is not a path" % kind)
            continue
        accepted, refusal = pattern_refusal(pattern)
        if refusal:
            errors.append("%s: %s" % (kind, refusal))


def cheap_to_match(pattern):
    # Python's matcher backtracks: a planner's pattern with many stars could
    # take the inspection past its time limit on a large tree.
    return len(re.findall(r"\*+", pattern)) <= 3 and len(pattern) <= MAX_PATTERN_CHARS


def lint_contracts(contracts, files):
    errors, warnings = [], []
    for number, contract in enumerate(contracts, 1):
        label = "contract %d" % number
        if not isinstance(contract, dict):
            errors.append("%s is not an object" % label)
            continue
        allowed = contract.get("allowed_paths")
        frozen = contract.get("frozen_paths") or []
        verification = contract.get("verification")
        if not isinstance(allowed, list) or not allowed:
            errors.append("%s declares no allowed paths" % label)
            allowed = []
        if not isinstance(verification, list) or not verification or \
                not all(isinstance(c, str) and c.strip() for c in verification):
            errors.append("%s declares no verification command" % label)
        if not isinstance(frozen, list):
            errors.append("%s has frozen paths that are not a list" % label)
            frozen = []
        lint_patterns(label + " allowed path", allowed, errors)
        lint_patterns(label + " frozen path", frozen, errors)
        for pattern in allowed:
            if isinstance(pattern, str) and pattern in frozen:
                errors.append("%s both allows and freezes %s" % (label, pattern))
            elif isinstance(pattern, str) and cheap_to_match(pattern) and \
                    not any(pattern_matches(p, pattern) for p in files):
                warnings.append("%s allows %s, which matches no file yet" % (label, pattern))
    return errors, warnings


def dirty_status(repo):
    done = git(repo, "status", "--porcelain=v1", "-z", "--untracked-files=all", check=False)
    if done.returncode != 0:
        return []
    return [entry.decode("utf-8", "replace") for entry in done.stdout.split(b"\0") if entry]


def read_stdin_json():
    try:
        return json.loads(sys.stdin.buffer.read().decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return None


def command_artifact(repo, arguments):
    request = read_stdin_json() if "--contract-stdin" in arguments else {}
    if not isinstance(request, dict):
        raise GateError("artifact reads a JSON object of contracts")
    frozen = request.get("frozen_paths") or []
    allowed = request.get("allowed_paths") or []
    contracts = request.get("contracts") or []
    if not all(isinstance(v, list) for v in (frozen, allowed, contracts)):
        raise GateError("artifact reads lists of paths and contracts")
    lint_errors = []
    lint_patterns("allowed path", allowed, lint_errors)
    lint_patterns("frozen path", frozen, lint_errors)
    literal = [p[2:] if p.startswith("./") else p.lstrip("/") for p in frozen + allowed
               if isinstance(p, str) and not is_glob(p)]
    result = snapshot(repo, extra=[p.rstrip("/") for p in literal if p.rstrip("/")])
    contract_errors, contract_warnings = lint_contracts(contracts, result["files"])
    secrets, secrets_allowed = find_secrets(repo, result["files"])
    result.update({
        "dirty_status": dirty_status(repo),
        "lint_errors": lint_errors,
        "contract_lint_errors": contract_errors,
        "contract_lint_warnings": contract_warnings,
        "project_sensors": project_sensors(repo),
        "secrets": secrets,
        "secrets_allowed": secrets_allowed,
    })
    result["project_checks"] = list(result["project_sensors"]["checks"])
    review = review_policy(repo)
    if review is not None:
        result["review"] = review
    return result


def untracked_sections(repo):
    done = git(repo, "ls-files", "-z", "--others", "--exclude-standard", check=False)
    for raw in sorted(done.stdout.split(b"\0")):
        if not raw:
            continue
        name = raw.decode("utf-8", "replace")
        path = os.path.join(repo, os.fsdecode(raw))
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        try:
            with open(path, "rb") as handle:
                data = handle.read(DIFF_LIMIT + 1)
        except OSError:
            continue
        header = "diff --git a/%s b/%s\nnew file mode 100644\n--- /dev/null\n+++ b/%s\n" % (name, name, name)
        if b"\0" in data[:8192]:
            yield header.replace("--- /dev/null\n+++ b/%s\n" % name, "") + "Binary file %s added\n" % name
            continue
        lines = data.decode("utf-8", "replace").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        yield header + "@@ -0,0 +1,%d @@\n" % len(lines) + "".join("+" + l + "\n" for l in lines)


def command_diff(repo):
    base = head_of(repo) or "4b825dc642cb6eb9a060e54bf8d69288fbee4904"
    # The reader of this text expects "a/" and "b/" paths from the top of the repository,
    # whatever the user's diff.noprefix, diff.mnemonicPrefix or diff.relative say.
    done = git(repo, "diff", "--no-color", "--no-ext-diff", "--no-textconv", "--src-prefix=a/",
               "--dst-prefix=b/", "--no-relative", base, "--")
    text = done.stdout.decode("utf-8", "replace")
    sections = re.split(r"(?m)^(?=diff --git )", text)
    out, used, cut = [], 0, False
    for section in [s for s in sections if s] + list(untracked_sections(repo)):
        size = len(section.encode("utf-8"))
        if used + size > DIFF_LIMIT:
            cut = True
            break
        out.append(section)
        used += size
    if cut:
        out.append(DIFF_CUT + "\n")
    return "".join(out)


def command_states(repo, arguments):
    names = read_stdin_json() if "--paths-stdin" in arguments else None
    if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
        raise GateError("states reads a JSON list of paths")
    states, uncompared = {}, []
    for position, name in enumerate(names):
        if position >= MAX_STATES or bad_name(name):
            uncompared.append(name)
        else:
            states[name] = path_state(repo, name)
    return {"head": head_of(repo), "states": states, "uncompared": uncompared}


def emit(text):
    sys.stdout.buffer.write(text.encode("utf-8", "replace"))
    sys.stdout.buffer.flush()


def main(argv):
    if not argv:
        raise GateError("a command is needed: artifact, diff or states")
    command, arguments = argv[0], argv[1:]
    if "--repo" not in arguments or arguments.index("--repo") + 1 >= len(arguments):
        raise GateError("--repo names the checkout")
    repo = os.path.realpath(arguments[arguments.index("--repo") + 1])
    if not os.path.isdir(repo):
        raise GateError("the checkout %s is not a directory" % repo)
    if command == "artifact":
        emit(canonical(command_artifact(repo, arguments)) + "\n")
    elif command == "diff":
        emit(command_diff(repo))
    elif command == "states":
        emit(canonical(command_states(repo, arguments)) + "\n")
    else:
        raise GateError("unknown command %s" % command)


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Exception as error:
        sys.stderr.write("FAIL: %s\n" % error)
        sys.exit(2)

#!/usr/bin/env python3
"""Checks the administrative templates against the settings the programs read.

    check_templates.py SOURCE_DIR              the check
    check_templates.py --self-test SOURCE_DIR  the check must catch faults

Three sources must agree:
- the code: every registry value the programs read by name (QueryDword,
  QueryString, RegQueryValueExW with a literal name, and the tables of
  {L"name", &field} entries read in a loop by QueryDword), with its type and,
  for a string, its length limit;
- the settings table of docs/installing.md ("## Settings (registry)"): key, type
  and range of each value;
- packaging/policy/talverin.admx with en-US/talverin.adml: one policy per
  value, writing the same key and name with the same type and range.
The files must be well-formed XML, and every string, presentation, category
and support definition the template refers to must exist.
"""
import copy
import os
import re
import shutil
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
P = "{%s}" % NS["p"]
PROGRAM_DIRS = ("agent", "converter", "common", "progress", "stopper")
KEYS = {"machine": "Software\\TALVERIN", "Defaults": "Software\\TALVERIN\\Defaults"}
DWORD_MAX = 4294967295


class Fault(Exception):
    pass


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def code_settings(src):
    """{name: (type, max_chars or None)} of every value the programs read by name."""
    found = {}

    def add(name, kind, limit, where):
        old = found.get(name)
        if old and old[0] != kind:
            raise Fault("%s: \"%s\" read as %s here and as %s elsewhere" % (where, name, kind, old[0]))
        found[name] = (kind, limit)

    for folder in PROGRAM_DIRS:
        root = os.path.join(src, folder)
        if not os.path.isdir(root):
            continue
        for file in sorted(os.listdir(root)):
            if not file.endswith(".cpp"):
                continue
            path = os.path.join(root, file)
            text = strip_comments(open(path, encoding="utf-8").read())
            constants = {m.group(1): int(m.group(2))
                         for m in re.finditer(r"constexpr\s+[\w:]+\s+(\w+)\s*=\s*(\d+)\s*;", text)}
            for m in re.finditer(r"\bQueryDword\s*\(\s*[^,()]+(?:\([^()]*\))?\s*,\s*L\"([^\"]+)\"", text):
                add(m.group(1), "DWORD", None, path)
            for m in re.finditer(r"\bQueryString\s*\(\s*[^,()]+(?:\([^()]*\))?\s*,\s*L\"([^\"]+)\"\s*,\s*(\w+)", text):
                limit = m.group(2)
                if not limit.isdigit():
                    if limit not in constants:
                        raise Fault("%s: the length limit %s of \"%s\" is not a constant here" % (path, limit, m.group(1)))
                    limit = constants[limit]
                add(m.group(1), "string", int(limit), path)
            # A table of names read in a loop: {L"TXT: Enabled", &settings.txtEnabled}, ...
            if re.search(r"\bQueryDword\s*\([^;]*\.\s*name\b", text):
                for m in re.finditer(r"\{\s*L\"([^\"]+)\"\s*,\s*&\s*\w+(?:\.\w+)?\s*\}", text):
                    add(m.group(1), "DWORD", None, path)
            for m in re.finditer(r"\bRegQueryValueExW\s*\(\s*[^,]+,\s*L\"([^\"]+)\"", text):
                if m.group(1) not in found:
                    found[m.group(1)] = (None, None)
    return found


def parse_range(text, where):
    text = text.strip().strip("`")
    m = re.fullmatch(r"(\d+)\s*(?:–|-|to)\s*(\d+)", text)
    if m:
        return ("numbers", int(m.group(1)), int(m.group(2)))
    m = re.fullmatch(r"up to (\d+) characters", text)
    if m:
        return ("length", int(m.group(1)))
    if re.fullmatch(r"a section of `?tlvr\.lng`?", text):
        return ("sections",)
    raise Fault("%s: range '%s' is not 'A–B', 'up to N characters' or 'a section of tlvr.lng'" % (where, text))


# The administrators' document, which holds the settings table.
SETTINGS_DOC = os.path.join("docs", "installing.md")


def readme_settings(src):
    """{name: (key, type, range)} from the machine settings table of the administrators' document."""
    lines = open(os.path.join(src, SETTINGS_DOC), encoding="utf-8").read().split("\n")
    try:
        start = lines.index("## Settings (registry)")
    except ValueError:
        raise Fault("%s has no section '## Settings (registry)'" % SETTINGS_DOC)
    rows = {}
    header = None
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            if header:
                break
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if header is None:
            header = [c.lower() for c in cells]
            continue
        if set("".join(cells)) <= set("-: "):
            continue
        row = dict(zip(header, cells))
        name = row["value"].strip("`")
        where = "%s, setting \"%s\"" % (SETTINGS_DOC, name)
        key = row["key"].strip("`")
        if key not in KEYS:
            raise Fault("%s: key '%s' is neither machine nor Defaults" % (where, key))
        kind = row["type"]
        if kind not in ("DWORD", "string"):
            raise Fault("%s: type '%s' is neither DWORD nor string" % (where, kind))
        rows[name] = (KEYS[key], kind, parse_range(row["range"], where))
    if not header or not {"value", "key", "type", "range"} <= set(header):
        raise Fault(SETTINGS_DOC + ": the settings table needs the columns value, key, type and range")
    return rows


def language_sections(src):
    text = open(os.path.join(src, "agent", "tlvr.lng"), encoding="utf-8").read()
    return set(re.findall(r"^\[([^\]]+)\]", text, flags=re.M))


def policy_settings(admx, adml):
    """{(key, name): (type, range, policy name)} the template writes; checks every reference."""
    strings = {s.get("id") for s in adml.iterfind(".//p:stringTable/p:string", NS)}
    presentations = {p.get("id"): p for p in adml.iterfind(".//p:presentationTable/p:presentation", NS)}
    categories = {c.get("name") for c in admx.iterfind(".//p:categories/p:category", NS)}
    supported = {d.get("name") for d in admx.iterfind(".//p:supportedOn/p:definitions/p:definition", NS)}

    def string_ref(value, where):
        m = re.fullmatch(r"\$\(string\.([^)]+)\)", value or "")
        if not m:
            raise Fault("%s: '%s' is not a $(string.ID) reference" % (where, value))
        if m.group(1) not in strings:
            raise Fault("%s: string %s is missing from the ADML" % (where, m.group(1)))

    for c in admx.iterfind(".//p:categories/p:category", NS):
        string_ref(c.get("displayName"), "category " + c.get("name"))
        for parent in c.iterfind("p:parentCategory", NS):
            if parent.get("ref") not in categories:
                raise Fault("category %s: parent %s is not defined" % (c.get("name"), parent.get("ref")))
    for d in admx.iterfind(".//p:supportedOn/p:definitions/p:definition", NS):
        string_ref(d.get("displayName"), "supportedOn " + d.get("name"))

    written = {}
    names = set()

    def write(key, name, value, policy):
        if (key, name) in written:
            raise Fault("policy %s: %s\\%s is written by policy %s as well" % (policy, key, name, written[(key, name)][2]))
        written[(key, name)] = value + (policy,)

    for policy in admx.iterfind(".//p:policies/p:policy", NS):
        pname = policy.get("name")
        where = "policy " + str(pname)
        if pname in names:
            raise Fault("%s is defined twice" % where)
        names.add(pname)
        if policy.get("class") != "Machine":
            raise Fault("%s: class '%s', expected Machine (the settings are the machine's)" % (where, policy.get("class")))
        string_ref(policy.get("displayName"), where)
        string_ref(policy.get("explainText"), where)
        parent = policy.find("p:parentCategory", NS)
        if parent is None or parent.get("ref") not in categories:
            raise Fault("%s: no defined parent category" % where)
        support = policy.find("p:supportedOn", NS)
        if support is None or support.get("ref") not in supported:
            raise Fault("%s: no defined supportedOn" % where)
        key = policy.get("key")
        elements = policy.find("p:elements", NS)
        children = list(elements) if elements is not None else []
        if policy.get("valueName"):
            on = policy.find("p:enabledValue/p:decimal", NS)
            off = policy.find("p:disabledValue/p:decimal", NS)
            if on is None or off is None:
                raise Fault("%s: a policy with a value of its own needs decimal enabled and disabled values" % where)
            low, high = sorted((int(on.get("value")), int(off.get("value"))))
            write(key, policy.get("valueName"), ("DWORD", ("numbers", low, high)), pname)
        if not children:
            if not policy.get("valueName"):
                raise Fault("%s writes nothing" % where)
            if policy.get("presentation"):
                raise Fault("%s: a presentation, yet no elements" % where)
            continue
        m = re.fullmatch(r"\$\(presentation\.([^)]+)\)", policy.get("presentation") or "")
        if not m or m.group(1) not in presentations:
            raise Fault("%s: presentation '%s' is missing from the ADML" % (where, policy.get("presentation")))
        shown = {}
        for control in presentations[m.group(1)]:
            if control.get("refId"):
                shown[control.get("refId")] = control.tag[len(P):]
        for element in children:
            tag = element.tag[len(P):]
            eid = element.get("id")
            ekey = element.get("key", key)
            control = shown.pop(eid, None)
            expected = {"text": "textBox", "decimal": "decimalTextBox", "enum": "dropdownList"}.get(tag)
            if expected is None:
                raise Fault("%s: element <%s> is not checked here" % (where, tag))
            if control != expected:
                raise Fault("%s: element %s is shown as %s, expected %s" % (where, eid, control, expected))
            if tag == "text":
                if element.get("expandable") == "true":
                    raise Fault("%s: %s is expandable; the programs read plain strings" % (where, eid))
                write(ekey, element.get("valueName"), ("string", ("length", int(element.get("maxLength", "1023")))), pname)
            elif tag == "decimal":
                if element.get("storeAsText") == "true":
                    raise Fault("%s: %s is stored as text" % (where, eid))
                low = int(element.get("minValue", "0"))
                high = int(element.get("maxValue", "9999"))
                write(ekey, element.get("valueName"), ("DWORD", ("numbers", low, high)), pname)
            else:
                numbers, texts = [], []
                for item in element.iterfind("p:item", NS):
                    string_ref(item.get("displayName"), "%s, enum %s" % (where, eid))
                    d = item.find("p:value/p:decimal", NS)
                    s = item.find("p:value/p:string", NS)
                    if d is not None:
                        numbers.append(int(d.get("value")))
                    elif s is not None:
                        texts.append(s.text or "")
                    else:
                        raise Fault("%s, enum %s: an item with neither decimal nor string" % (where, eid))
                if numbers and texts or not (numbers or texts):
                    raise Fault("%s, enum %s: items must be all numbers or all strings" % (where, eid))
                if numbers:
                    if sorted(numbers) != list(range(min(numbers), max(numbers) + 1)):
                        raise Fault("%s, enum %s: the choices %s leave gaps" % (where, eid, numbers))
                    write(ekey, element.get("valueName"), ("DWORD", ("numbers", min(numbers), max(numbers))), pname)
                else:
                    write(ekey, element.get("valueName"), ("string", ("choices", frozenset(texts))), pname)
        if shown:
            raise Fault("%s: the presentation shows %s, which the policy lacks" % (where, sorted(shown)))
    return written


def check(src, admx_path=None, adml_path=None):
    policy = os.path.join(src, "packaging", "policy")
    admx_path = admx_path or os.path.join(policy, "talverin.admx")
    adml_path = adml_path or os.path.join(policy, "en-US", "talverin.adml")
    try:
        admx = ET.parse(admx_path).getroot()
        adml = ET.parse(adml_path).getroot()
    except ET.ParseError as e:
        raise Fault("not well-formed XML: %s" % e)
    if admx.tag != P + "policyDefinitions" or adml.tag != P + "policyDefinitionResources":
        raise Fault("the root elements are not policyDefinitions and policyDefinitionResources")

    code = code_settings(src)
    readme = readme_settings(src)
    for name, (kind, limit) in sorted(code.items()):
        if name not in readme:
            raise Fault("the programs read \"%s\", which the settings table lacks" % name)
        if kind and readme[name][1] != kind:
            raise Fault("\"%s\": the programs read a %s, the table says %s" % (name, kind, readme[name][1]))
        if limit is not None and readme[name][2] not in (("length", limit), ("sections",)):
            raise Fault("\"%s\": the programs read up to %d characters, the table says %s" % (name, limit, readme[name][2]))
    for name in readme:
        if name not in code:
            raise Fault("the settings table lists \"%s\", which no program reads" % name)

    written = policy_settings(admx, adml)
    sections = frozenset(language_sections(src))
    for name, (key, kind, expected) in sorted(readme.items()):
        got = written.pop((key, name), None)
        if got is None:
            raise Fault("no policy writes %s\\%s" % (key, name))
        if got[0] != kind:
            raise Fault("policy %s writes %s as %s, the programs read %s" % (got[2], name, got[0], kind))
        if expected == ("sections",):
            expected = ("choices", sections)
            limit = code[name][1]
            if any(len(s) > limit for s in sections):
                raise Fault("a section of tlvr.lng is longer than the %d characters read of \"%s\"" % (limit, name))
        if got[1] != expected:
            raise Fault("policy %s: the range of %s is %s, expected %s" % (got[2], name, got[1], expected))
        if kind == "DWORD" and not (0 <= got[1][1] <= got[1][2] <= DWORD_MAX):
            raise Fault("policy %s: range %s does not fit a DWORD" % (got[2], got[1]))
    if written:
        (key, name), got = sorted(written.items())[0]
        raise Fault("policy %s writes %s\\%s, which is no setting of the table" % (got[2], key, name))
    return len(readme)


def caught(name, expect, fault):
    if expect not in str(fault):
        raise SystemExit("FAIL: %s: the check failed for another reason: %s" % (name, fault))
    print("caught (%s): %s" % (name, fault))


def self_test(src, scratch):
    """Each fault planted in a copy of the templates must make the check fail, for its reason."""
    policy = os.path.join(src, "packaging", "policy")
    ET.register_namespace("", NS["p"])
    admx = ET.parse(os.path.join(policy, "talverin.admx"))
    adml = ET.parse(os.path.join(policy, "en-US", "talverin.adml"))
    policies = admx.getroot().find("p:policies", NS)

    def planted(name, expect, change_admx=None, change_adml=None):
        a, l = copy.deepcopy(admx), copy.deepcopy(adml)
        if change_admx:
            change_admx(a.getroot())
        if change_adml:
            change_adml(l.getroot())
        ap, lp = os.path.join(scratch, "t.admx"), os.path.join(scratch, "t.adml")
        a.write(ap, encoding="utf-8", xml_declaration=True)
        l.write(lp, encoding="utf-8", xml_declaration=True)
        try:
            check(src, ap, lp)
        except Fault as e:
            caught(name, expect, e)
            return
        raise SystemExit("FAIL: the check passed templates with a fault: %s" % name)

    def without(policy_name):
        def change(root):
            box = root.find("p:policies", NS)
            box.remove(next(p for p in box if p.get("name") == policy_name))
        return change

    def edit(xpath, attribute, value):
        def change(root):
            root.find(xpath, NS).set(attribute, value)
        return change

    # Every policy in turn: a setting without its policy.
    for p in policies:
        planted("policy %s removed" % p.get("name"), "no policy writes", without(p.get("name")))
    planted("a boolean policy writing 0 or 2", "the range of Log", edit(".//p:policy[@name='Log']/p:enabledValue/p:decimal", "value", "2"))
    planted("a length limit above the programs'", "the range of Client Application", edit(".//p:text[@id='ClientApplication']", "maxLength", "1023"))
    planted("another value name", "TXT: Enabled", edit(".//p:policy[@name='TextEnabled']", "valueName", "TXT: enabled"))
    planted("another key", "TXT: Encoding", edit(".//p:policy[@name='TextEncoding']", "key", "Software\\TALVERIN"))
    planted("a range beyond a DWORD", "the range of Message ID", edit(".//p:decimal[@id='MessageId']", "maxValue", "4294967296"))
    planted("a number written as text", "stored as text", edit(".//p:decimal[@id='MessageId']", "storeAsText", "true"))
    planted("a choice missing", "the range of Transfer Mode",
            lambda r: r.find(".//p:enum[@id='TransferMode']", NS).remove(r.find(".//p:enum[@id='TransferMode']/p:item", NS)))
    planted("a language missing", "the range of Language",
            lambda r: r.find(".//p:enum[@id='Language']", NS).remove(r.find(".//p:enum[@id='Language']/p:item", NS)))
    planted("a missing help string", "MessageMode_Help", change_adml=lambda r: r.find(".//p:stringTable", NS).remove(
        r.find(".//p:string[@id='MessageMode_Help']", NS)))
    planted("a missing presentation", "presentation.MessageId", change_adml=lambda r: r.find(".//p:presentationTable", NS).remove(
        r.find(".//p:presentation[@id='MessageId']", NS)))
    planted("an undefined category", "parent category", edit(".//p:policy[@name='Log']/p:parentCategory", "ref", "Nowhere"))
    # Not well-formed.
    ap, lp = os.path.join(scratch, "t.admx"), os.path.join(scratch, "t.adml")
    admx.write(ap, encoding="utf-8", xml_declaration=True)
    with open(lp, "w", encoding="utf-8") as f:
        f.write(open(os.path.join(policy, "en-US", "talverin.adml"), encoding="utf-8").read().replace("</stringTable>", ""))
    try:
        check(src, ap, lp)
        raise SystemExit("FAIL: the check passed an ADML that is not well-formed")
    except Fault as e:
        caught("not well-formed", "not well-formed", e)
    # A setting a program starts to read: first missing from the settings
    # table, then in the table yet without a policy.
    fake = os.path.join(scratch, "src")
    os.makedirs(fake)
    for entry in PROGRAM_DIRS + ("packaging",):
        if entry != "common" and os.path.isdir(os.path.join(src, entry)):
            os.symlink(os.path.join(src, entry), os.path.join(fake, entry))
    shutil.copytree(os.path.join(src, "common"), os.path.join(fake, "common"))
    with open(os.path.join(fake, "common", "new_setting.cpp"), "w", encoding="utf-8") as f:
        f.write('void ReadPageLimit(HKEY key, std::uint32_t& limit) { (void)QueryDword(key, L"Page Limit", limit); }\n')
    readme = open(os.path.join(src, SETTINGS_DOC), encoding="utf-8").read()
    for name, expect, text in (("a new setting outside the table", "the settings table lacks", readme),
                       ("a new setting without a policy", "no policy writes Software\\TALVERIN\\Page Limit",
                        readme.replace("\n| `Log` |", "\n| `Page Limit` | machine | DWORD | 0–100 | pages |\n| `Log` |", 1))):
        if name.endswith("policy") and text == readme:
            raise SystemExit("FAIL: the settings table has no `Log` row to put a new setting before")
        os.makedirs(os.path.join(fake, "docs"), exist_ok=True)
        with open(os.path.join(fake, SETTINGS_DOC), "w", encoding="utf-8") as f:
            f.write(text)
        try:
            check(fake)
        except Fault as e:
            caught(name, expect, e)
            continue
        raise SystemExit("FAIL: the check passed %s" % name)
    return len(list(policies))


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        raise SystemExit(__doc__)
    src = os.path.abspath(args[0])
    try:
        if "--self-test" in argv:
            import tempfile
            with tempfile.TemporaryDirectory() as scratch:
                n = self_test(src, scratch)
            print("templates check: every planted fault caught (%d policies removed one by one)" % n)
        else:
            n = check(src)
            print("templates check: %d settings, each with its policy" % n)
    except Fault as e:
        print("templates check: FAIL: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

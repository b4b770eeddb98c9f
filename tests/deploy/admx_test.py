#!/usr/bin/env python3
"""The Group Policy templates in admin/: the ADMX and every ADML validate against the
structure the Group Policy editor expects (admx_schema.xsd), their references resolve in every
language, the policies write exactly the values Vigilon reads with their types and bounds, and
their key, written in the 64-bit view as the Group Policy client writes it, is the one Vigilon
reads through the 32-bit view (checked under Wine).
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

from msi_test import Failure, Prefix, check

NS = "{http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions}"
LANGUAGES = ("en-US", "fr-FR")
# Where Vigilon reads its settings, through the 32-bit registry view.
PROGRAM_KEY = r"HKLM\SOFTWARE\Tolvane\Quorel\Vigilon"

# What Vigilon reads: the value, how the policy sets it, and a value to try under Wine.
EXPECTED = {
    "NomServeur": {"element": "text", "type": "REG_SZ", "sample": "alerts.example"},
    "Port": {"element": "decimal", "type": "REG_DWORD", "min": 5000, "max": 65534,
             "default": 5088},
    "CacheIcone": {"element": None, "type": "REG_DWORD", "enabled": 1, "disabled": 0},
}


def validate(xmllint, schema, path):
    result = subprocess.run([xmllint, "--noout", "--schema", schema, path],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(result.returncode == 0, f"{path} does not validate:\n{result.stdout.decode()}")


def children(parent, tag):
    element = parent.find(NS + tag)
    return list(element) if element is not None else []


def references(root, kind):
    found = set()
    for element in root.iter():
        for value in element.attrib.values():
            found.update(re.findall(r"\$\(" + kind + r"\.(\w+)\)", value))
    return found


def check_policies(admx):
    policies = {p.get("name"): p for p in admx.iter(NS + "policy")}
    check(set(policies) == set(EXPECTED), f"policies: {sorted(policies)}")
    categories = {c.get("name") for c in admx.iter(NS + "category")}
    supported = {d.get("name") for d in admx.iter(NS + "definition")}
    settings = {}
    for name, want in EXPECTED.items():
        policy = policies[name]
        check(policy.get("class") == "Machine", f"{name}: not a machine policy")
        check(policy.find(NS + "parentCategory").get("ref") in categories, f"{name}: category")
        check(policy.find(NS + "supportedOn").get("ref") in supported, f"{name}: supportedOn")
        elements = children(policy, "elements")
        if want["element"] is None:
            check(not elements and policy.get("valueName") == name, f"{name}: value name")
            on = policy.find(f"{NS}enabledValue/{NS}decimal")
            off = policy.find(f"{NS}disabledValue/{NS}decimal")
            check(on is not None and int(on.get("value")) == want["enabled"], f"{name}: enabled")
            check(off is not None and int(off.get("value")) == want["disabled"],
                  f"{name}: disabled")
            sample = want["enabled"]
        else:
            check(len(elements) == 1 and elements[0].tag == NS + want["element"]
                  and elements[0].get("valueName") == name and elements[0].get("key") is None,
                  f"{name}: elements {[(e.tag, e.attrib) for e in elements]}")
            check(policy.get("valueName") is None and policy.find(NS + "enabledValue") is None,
                  f"{name}: a policy value besides its element")
            element = elements[0]
            if want["element"] == "decimal":
                check(int(element.get("minValue")) == want["min"]
                      and int(element.get("maxValue")) == want["max"], f"{name}: range")
                check(element.get("storeAsText", "false") == "false", f"{name}: not a DWORD")
                sample = want["min"]
            else:
                check(element.get("expandable", "false") == "false", f"{name}: not REG_SZ")
                sample = want["sample"]
        settings[name] = (policy.get("key"), want["type"], sample)
    return policies, settings


def check_language(admx, policies, adml_path):
    adml = ET.parse(adml_path).getroot()
    strings = {s.get("id"): (s.text or "") for s in adml.iter(NS + "string")}
    missing = references(admx, "string") - set(strings)
    check(not missing, f"{adml_path}: strings missing: {sorted(missing)}")
    check(all(text.strip() for text in strings.values()), f"{adml_path}: an empty string")
    presentations = {p.get("id"): p for p in adml.iter(NS + "presentation")}
    for name, policy in policies.items():
        ref = re.findall(r"\$\(presentation\.(\w+)\)", policy.get("presentation", ""))
        element_ids = {e.get("id") for e in children(policy, "elements")}
        if not ref:
            check(not element_ids, f"{name}: elements without a presentation")
            continue
        check(ref[0] in presentations, f"{adml_path}: presentation {ref[0]} missing")
        controls = {c.get("refId"): c for c in presentations[ref[0]] if c.get("refId")}
        check(set(controls) == element_ids,
              f"{adml_path}: {name} shows {sorted(controls)}, has {sorted(element_ids)}")
        want = EXPECTED[name]
        if "default" in want:
            box = controls[name]
            check(box.tag == NS + "decimalTextBox"
                  and int(box.get("defaultValue")) == want["default"], f"{name}: default")
    return set(strings), set(presentations)


def check_registry_view(work, settings):
    """Writes each policy's value as the Group Policy client does (a 64-bit process, so the
    64-bit view) and reads it back where Vigilon reads it."""
    prefix = Prefix(os.path.join(work, "prefix"))
    try:
        prefix.create()
        for name, (key, reg_type, sample) in settings.items():
            prefix.run("wine", "reg", "add", "HKLM\\" + key, "/v", name, "/t", reg_type, "/d",
                       str(sample), "/reg:64", "/f")
            got = prefix.value(PROGRAM_KEY, name, 32)
            want = (reg_type, f"0x{sample:x}" if reg_type == "REG_DWORD" else sample)
            check(got == want, f"{name} written at {key}: Vigilon reads {got}, expected {want}")
        check(not prefix.key_exists(r"HKLM\SOFTWARE\Tolvane", 64),
              "the policies write in the 64-bit view, which Vigilon does not read")
    finally:
        prefix.stop()
    shutil.rmtree(prefix.path, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    for option in ("admin", "schema", "xmllint", "work"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()

    admx_path = os.path.join(args.admin, "Vigilon.admx")
    try:
        adml_paths = [os.path.join(args.admin, lang, "Vigilon.adml") for lang in LANGUAGES]
        extra = set(glob.glob(os.path.join(args.admin, "*", "*.adml"))) - set(adml_paths)
        check(not extra, f"languages not checked here: {sorted(extra)}")
        for path in [admx_path] + adml_paths:
            check(os.path.isfile(path), f"{path} missing")
            validate(args.xmllint, args.schema, path)

        admx = ET.parse(admx_path).getroot()
        policies, settings = check_policies(admx)
        tables = [check_language(admx, policies, path) for path in adml_paths]
        check(all(t == tables[0] for t in tables), "the languages define different ids")
        check_registry_view(args.work, settings)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# managed by Velnor (kestrune-switch) — this file is removed when the Velnor switch is turned off.
"""Generate or edit an image through the Velnor gateway.

Installed by Velnor for one coding tool. It finds the gateway on its own: for Codex, the local
Velnor proxy named in Codex's config.toml (the proxy adds the gateway key itself); for Claude
Code, the gateway address and key in its environment. Only the Python standard library is used.
"""

import argparse
import base64
import binascii
import http.client
import json
import os
import re
import secrets
import socket
import sys
import time
import urllib.error
import urllib.request

# The tool this copy was installed for: "codex" or "claude".
TOOL = "{{TOOL}}"

# A copy that was never installed still holds the template's marker. It is spelled in pieces
# here because installing replaces every whole occurrence of it.
UNINSTALLED = "{" * 2 + "TOOL" + "}" * 2

DEFAULT_MODEL = "gpt-image-2"
SIZES = ("1024x1024", "1024x1536", "1536x1024")
REQUEST_TIMEOUT = 300
REFERENCE_TIMEOUT = 60
EXCERPT = 400

TOOL_NAMES = {"codex": "Codex", "claude": "Claude Code"}

LOCAL_PROXY = re.compile(r"http://127\.0\.0\.1:[0-9]+/")


class Failure(Exception):
    """A failure told to the user as one message."""


# ---------------------------------------------------------------- finding the gateway


def _quoted_value(line, key):
    match = re.match(r"\s*" + re.escape(key) + r"\s*=\s*(?:\"([^\"]*)\"|'([^']*)')", line)
    if not match:
        return None
    return match.group(1) if match.group(1) is not None else match.group(2)


def _codex_base_url(text):
    lines = text.splitlines()
    for line in lines:
        if line.lstrip().startswith("["):
            break
        value = _quoted_value(line, "openai_base_url")
        if value is not None:
            return value
    # Older Velnor releases pointed Codex at a provider table instead.
    in_gateway = False
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("["):
            if in_gateway:
                break
            in_gateway = re.fullmatch(r"\[\s*model_providers\s*\.\s*gateway\s*\]", stripped.split("#", 1)[0].strip()) is not None
            continue
        if in_gateway:
            value = _quoted_value(line, "base_url")
            if value is not None:
                return value
    return None


def codex_endpoint():
    home = os.environ.get("CODEX_HOME") or os.path.join(os.path.expanduser("~"), ".codex")
    path = os.path.join(home, "config.toml")
    if not os.path.isfile(path):
        return None
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    base = _codex_base_url(text)
    if base is None or not LOCAL_PROXY.match(base):
        return None
    # The local proxy adds the gateway key; nothing to send.
    return base, None


def claude_endpoint():
    base = os.environ.get("ANTHROPIC_BASE_URL", "").strip()
    token = os.environ.get("ANTHROPIC_AUTH_TOKEN", "").strip()
    if not base or not token:
        return None
    return base, token


def normalise_base(base):
    base = base.strip().rstrip("/")
    if base.endswith("/v1"):
        base = base[: -len("/v1")]
    return base


def find_endpoint():
    if TOOL == "codex":
        finders = [codex_endpoint]
    elif TOOL == "claude":
        finders = [claude_endpoint]
    else:
        finders = [claude_endpoint, codex_endpoint]
    for finder in finders:
        found = finder()
        if found:
            return normalise_base(found[0]), found[1]
    who = TOOL_NAMES.get(TOOL, "Claude Code or Codex")
    raise Failure(
        "Velnor is not switched on — no gateway credentials found.\n"
        "  Open the Velnor app, turn the switch on for " + who + ", then restart this session"
        " so it picks up the new settings."
    )


# ---------------------------------------------------------------- the reference image


def load_reference(ref):
    if ref.startswith("data:"):
        header, sep, payload = ref.partition(",")
        if not sep or ";base64" not in header:
            raise Failure("reference data: URI must be base64-encoded (`data:<mime>;base64,...`)")
        try:
            data = base64.b64decode(payload, validate=True)
        except (binascii.Error, ValueError) as e:
            raise Failure("could not decode data: URI reference image: {}".format(e))
        shown = header + ",…"
    elif ref.startswith("http://") or ref.startswith("https://"):
        try:
            with urllib.request.urlopen(ref, timeout=REFERENCE_TIMEOUT) as resp:
                data = resp.read()
        except (OSError, http.client.HTTPException, ValueError) as e:
            raise Failure("could not fetch reference image {}: {}".format(ref, e))
        shown = ref
    else:
        path = os.path.expanduser(ref)
        if not os.path.isfile(path):
            raise Failure("reference image not found: {}".format(path))
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            raise Failure("reference image not found: {}".format(path))
        shown = path
    if not data:
        raise Failure("reference image is an empty file: {}".format(shown))
    return data


def image_kind(data):
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "reference.png", "image/png"
    if data.startswith(b"\xff\xd8\xff"):
        return "reference.jpg", "image/jpeg"
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "reference.webp", "image/webp"
    return "reference.png", "image/png"


def multipart(fields, image):
    boundary = "----velnor" + secrets.token_hex(16)
    out = []
    for name, value in fields:
        out.append("--{}\r\n".format(boundary).encode())
        out.append('Content-Disposition: form-data; name="{}"\r\n\r\n'.format(name).encode())
        out.append(value.encode("utf-8") + b"\r\n")
    filename, content_type = image_kind(image)
    out.append("--{}\r\n".format(boundary).encode())
    out.append('Content-Disposition: form-data; name="image"; filename="{}"\r\n'.format(filename).encode())
    out.append("Content-Type: {}\r\n\r\n".format(content_type).encode())
    out.append(image + b"\r\n")
    out.append("--{}--\r\n".format(boundary).encode())
    return b"".join(out), "multipart/form-data; boundary=" + boundary


# ---------------------------------------------------------------- talking to the gateway


def explain(status, body, model):
    if "model_not_found" in body or "not in your currently available list" in body:
        return (
            "model `{}` is not available on this account. This is a configuration fact, not a hiccup"
            " — it will not clear on its own. Set VELNOR_IMAGE_MODEL to another id, or contact support.".format(model)
        )
    lower = body.lower()
    if status == 429 or "quota" in lower or "insufficient" in lower:
        return (
            "quota exhausted or rate-limited. Images come out of the Codex plan's quota at official prices,"
            " like any other call — check what's left in the Velnor app."
        )
    if status in (401, 403):
        return "the gateway rejected our credentials. Toggle the Velnor switch off and on again, then restart this tool."
    return "HTTP {}: {}".format(status, body[:EXCERPT])


def _is_timeout(e):
    return isinstance(e, (socket.timeout, TimeoutError)) or isinstance(getattr(e, "reason", None), (socket.timeout, TimeoutError))


def post(url, body, content_type, key, model):
    headers = {"content-type": content_type}
    if key:
        headers["authorization"] = "Bearer " + key
    request = urllib.request.Request(url, data=body, headers=headers, method="POST")
    try:
        resp = urllib.request.urlopen(request, timeout=REQUEST_TIMEOUT)
    except urllib.error.HTTPError as e:
        try:
            text = e.read().decode("utf-8", errors="replace")
        except (OSError, http.client.HTTPException):
            text = ""
        raise Failure(explain(e.code, text, model))
    except urllib.error.URLError as e:
        if _is_timeout(e):
            raise Failure("the gateway did not finish responding within {}s: {}".format(REQUEST_TIMEOUT, e.reason))
        raise Failure("could not reach the gateway: {}".format(e.reason))
    except (socket.timeout, TimeoutError) as e:
        raise Failure("the gateway did not finish responding within {}s: {}".format(REQUEST_TIMEOUT, e))
    except (OSError, http.client.HTTPException) as e:
        raise Failure("the connection to the gateway broke mid-response: {}".format(e))
    try:
        with resp:
            raw = resp.read()
    except (socket.timeout, TimeoutError) as e:
        raise Failure("the gateway did not finish responding within {}s: {}".format(REQUEST_TIMEOUT, e))
    except (OSError, http.client.HTTPException) as e:
        raise Failure("the connection to the gateway broke mid-response: {}".format(e))
    text = raw.decode("utf-8", errors="replace")
    try:
        return json.loads(text)
    except ValueError:
        raise Failure("gateway returned a non-JSON response: {}".format(text[:EXCERPT]))


def image_bytes(answer):
    data = answer.get("data") if isinstance(answer, dict) else None
    first = data[0] if isinstance(data, list) and data else {}
    if not isinstance(first, dict):
        first = {}
    inline = first.get("b64_json")
    inline = inline.strip() if isinstance(inline, str) else ""
    url = first.get("url")
    url = url.strip() if isinstance(url, str) else ""
    # An answer may carry an image URL beside an empty inline image: the URL is the image then.
    if inline:
        try:
            image = base64.b64decode(inline)
        except (binascii.Error, ValueError) as e:
            raise Failure("could not decode the returned image: {}".format(e))
        if not image:
            raise Failure("gateway returned an empty image (decoded to zero bytes) — nothing was saved")
        return image
    if url:
        try:
            with urllib.request.urlopen(url, timeout=REQUEST_TIMEOUT) as resp:
                image = resp.read()
        except (OSError, http.client.HTTPException, ValueError) as e:
            raise Failure("gateway returned an image URL we could not fetch: {}".format(e))
        if not image:
            raise Failure("gateway returned an empty image (fetched zero bytes from {}) — nothing was saved".format(url))
        return image
    raise Failure("gateway returned no image: {}".format(json.dumps(answer, ensure_ascii=False)[:EXCERPT]))


# ---------------------------------------------------------------- the program


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="velnor_image", description="Generate or edit an image through the Velnor gateway.")
    parser.add_argument("prompt", help="what to draw")
    parser.add_argument("-o", "--out", help="output path (default: velnor-<unix time>.png in the working directory)")
    parser.add_argument("-r", "--reference", help="image to edit: a file path, an http(s) URL or a base64 data: URI")
    parser.add_argument("-s", "--size", choices=SIZES, default="1024x1024", help="image size (default 1024x1024)")
    env_model = os.environ.get("VELNOR_IMAGE_MODEL", "").strip()
    parser.add_argument("-m", "--model", default=env_model or DEFAULT_MODEL, help="image model id")
    return parser.parse_args(argv)


def run(args):
    prompt = args.prompt.strip()
    if not prompt:
        raise Failure("prompt is empty")
    base, key = find_endpoint()
    if args.reference:
        reference = load_reference(args.reference)
        body, content_type = multipart([("model", args.model), ("prompt", prompt), ("n", "1")], reference)
        answer = post(base + "/v1/images/edits", body, content_type, key, args.model)
    else:
        body = json.dumps({"model": args.model, "prompt": prompt, "size": args.size, "n": 1}).encode("utf-8")
        answer = post(base + "/v1/images/generations", body, "application/json", key, args.model)
    image = image_bytes(answer)
    out = os.path.expanduser(args.out) if args.out else "velnor-{}.png".format(int(time.time()))
    parent = os.path.dirname(out)
    try:
        if parent:
            os.makedirs(parent, exist_ok=True)
        with open(out, "wb") as f:
            f.write(image)
    except OSError as e:
        raise Failure("could not save the image to {}: {}".format(out, e))
    print(os.path.realpath(out))


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        run(args)
    except Failure as e:
        print("error: " + str(e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

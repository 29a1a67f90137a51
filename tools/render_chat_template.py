#!/usr/bin/python3
"""The reference chat-template renderer: Debian's python3-jinja2 with the environment that model
tooling renders chat templates in (sandboxed, trim_blocks, lstrip_blocks, loop controls, a tojson
that keeps non-ASCII text and key order, raise_exception).

Reads {"template": ..., "context": {...}} as JSON on standard input and writes the rendering.
"""

import json
import sys

from jinja2.exceptions import TemplateError
from jinja2.sandbox import ImmutableSandboxedEnvironment


def raise_exception(message):
    raise TemplateError(message)


def tojson(value, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(value, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def main():
    request = json.load(sys.stdin)
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=["jinja2.ext.loopcontrols"])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    sys.stdout.write(env.from_string(request["template"]).render(**request["context"]))


if __name__ == "__main__":
    main()

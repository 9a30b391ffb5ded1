"""``python3 -m pcaframes ARGS``: the pcaframes tool, run by the engine inside this package."""

import sys

from . import _pcaframes


def main(argv=None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    try:
        code, out, err = _pcaframes.run_tool(args)
    except KeyboardInterrupt:
        sys.stderr.write("pcaframes: interrupted\n")
        return 130
    sys.stdout.buffer.write(out)
    sys.stdout.flush()
    sys.stderr.buffer.write(err)
    sys.stderr.flush()
    return code


if __name__ == "__main__":
    sys.exit(main())

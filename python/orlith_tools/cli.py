"""The `orlith` command: keys, encryption, model inspection, running and serving models.

Every sub-command is registered by its module's add_parser, which sets func(args) -> exit code.
Errors end the command with one line on standard error and a non-zero exit, never a traceback.
"""
from __future__ import annotations

import argparse
import importlib
import importlib.util
import signal
import sys
from types import FrameType
from typing import List, NoReturn, Optional

from . import crypt, model_info, run
from .errors import ToolError
from .keys import KeyFileError

PROGRAM = "orlith"


class Terminated(BaseException):
    """SIGTERM, raised where the program runs so that cleanup code still runs."""


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, pointing to --help."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


OWN_COMMANDS = ("keygen", "encrypt", "decrypt", "rekey", "inspect", "run")


def build_parser(with_serving: bool = True) -> Parser:
    """The command's parser; with_serving adds the serve command where that module is installed."""
    parser = Parser(prog=PROGRAM, description="Tools of the orlith inference runtime.")
    try:
        import orlith
        parser.add_argument("--version", action="version", version=f"orlith {orlith.__version__}")
    except ImportError:
        pass
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    crypt.add_parsers(subparsers)
    model_info.add_parser(subparsers)
    run.add_parser(subparsers)
    if with_serving and importlib.util.find_spec("orlith_tools.serving") is not None:
        importlib.import_module("orlith_tools.serving").add_parser(subparsers)
    return parser


def _terminate(signum: int, frame: Optional[FrameType]) -> None:
    raise Terminated()


def _fail(message: str, code: int = 1) -> int:
    print(f"{PROGRAM}: {message}", file=sys.stderr)
    return code


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line argv (default sys.argv[1:]); returns the exit code."""
    try:
        signal.signal(signal.SIGTERM, _terminate)
    except ValueError:  # not the main thread: signals stay with whoever owns them
        pass
    try:
        arguments = sys.argv[1:] if argv is None else argv
        # The serving layer brings its web and cluster frameworks along: loaded only where it
        # may be asked for, so that the other commands stay small and quick.
        first = next((a for a in arguments if not a.startswith("-")), None)
        args = build_parser(with_serving=first not in OWN_COMMANDS).parse_args(arguments)
        return int(args.func(args))
    except ToolError as error:
        return _fail(str(error))
    except KeyFileError as error:
        return _fail(str(error))
    except OSError as error:
        if error.filename is not None:
            return _fail(f"{error.filename}: {error.strerror}")
        return _fail(str(error))
    except KeyboardInterrupt:
        return _fail("interrupted", 128 + signal.SIGINT)
    except Terminated:
        return _fail("terminated", 128 + signal.SIGTERM)
    except Exception as error:  # anything unforeseen still ends as one line
        return _fail(f"{type(error).__name__}: {error}")


if __name__ == "__main__":
    sys.exit(main())

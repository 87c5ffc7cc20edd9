"""The error the tools raise for a user's mistake; the command prints its text as one line."""


class ToolError(Exception):
    """A failure the user can act on: a missing file, a wrong key, a model the tools cannot read."""

"""Firmware image tool: maps PI firmware volumes, builds FFS files and
inserts them into an existing flash image."""


class FwImageError(Exception):
    """A refusal with a message for the user; nothing has been written."""

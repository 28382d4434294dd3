"""Tarnvel's binary values: decode() reads a message from R, encode() writes
one for R (the format is in doc/value-format.md).

The worker loads this package at the first command that carries a value,
so an instance that never sends one never pays for it.

    wire       tags, layouts and sizes, numbers, texts, what both ways share
    times      DATE and DATETIME, local time and the other time zones
    to_python  messages from R: the Reader, decode(), decode_arguments()
    to_r       messages for R: the Writer, encode()
    adapters   NumPy and pandas objects, both ways
"""

from .times import LOCAL  # noqa: F401
from .to_python import (Reader, decode, decode_arguments, decode_operands,  # noqa: F401
                        operand_template, operands_from)
from .to_r import EncodeError, Writer, encode, encode_reference  # noqa: F401
from .wire import MAX_DEPTH, _optional, split_text  # noqa: F401

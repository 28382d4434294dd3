"""The constants the worker shares with the R module, one `NAME = value`
line each, which the native test constants_agree_across_languages
(tests/native/CheckConstants.cmake) compares with the C++ copies:

    src/controller/Protocol.h     the same names (GREETING_WORD, CMD_*,
                                  EVAL_*, OP_*, STATUS_*,
                                  RESULT_*, R_OP_*, R_ANSWER_*,
                                  MAX_R_DEPTH)
    src/controller/ValueFormat.h  kName as NAME: kVersion VERSION, kNull
                                  NULL, ..., kDateTime DATETIME, kDataFrame
                                  DATAFRAME, kReference REFERENCE,
                                  kPadded PADDED,
                                  kReferenceCallable REFERENCE_CALLABLE,
                                  kMaxDepth MAX_DEPTH,
                                  kNaInteger NA_INTEGER, kRegionMarker
                                  REGION_MARKER, kRegionReferenceBytes
                                  REGION_REFERENCE_BYTES, kRegionHeaderBytes
                                  REGION_HEADER_BYTES, kRegionAlignment
                                  REGION_ALIGNMENT
    src/platform/Platform.h       kRegionPrefix REGION_PREFIX,
                                  kMaxRegionName MAX_REGION_NAME
    RegionTransport.cpp           RegionTransport::s_threshold's default,
                                  REGION_THRESHOLD

Every tag is kName as NAME in capitals, any other kName its words joined by
"_". A constant added to those headers needs its line here.

Nothing is imported here, and nothing but such lines is written.
"""

# ---- framing (Protocol.h) -------------------------------------------------
GREETING_WORD = "TARNVEL"

CMD_EXEC = 1
CMD_GETVAR = 2
CMD_CHDIR = 3
CMD_ASSIGN = 4
CMD_EVAL = 5
CMD_GETVALUE = 6
CMD_CALL = 7
CMD_RELEASE = 8
CMD_OBJECT = 9
CMD_R_REPLY = 10

EVAL_VALUE = 0
EVAL_TEXT = 1
EVAL_REFERENCE = 2

OP_CALL = 0
OP_GETATTR = 1
OP_SETATTR = 2
OP_GETITEM = 3
OP_SETITEM = 4
OP_DIR = 5
OP_LEN = 6
OP_REPR = 7
OP_STR = 8
OP_IMPORT = 9
OP_VALUE = 10
OP_RUNFILE = 11

STATUS_OK = 0
STATUS_ERROR = 1
RESULT_R_REQUEST = -2

R_OP_GET = 0
R_OP_SET = 1
R_OP_CALL = 2

R_ANSWER_VALUE = 0
R_ANSWER_FUNCTION = 1
R_ANSWER_ERROR = 2
R_ANSWER_INTERRUPTED = 3

MAX_R_DEPTH = 16

# ---- value messages (ValueFormat.h, doc/value-format.md) ------------------
VERSION = 1
MAX_DEPTH = 512
NA_INTEGER = -2147483648

NULL = 0x00
LOGICAL = 0x01
INTEGER = 0x02
DOUBLE = 0x03
COMPLEX = 0x04
STRING = 0x05
RAW = 0x06
LIST = 0x07
NAMED = 0x08
ARRAY = 0x09
FACTOR = 0x0A
DATE = 0x0B
DATETIME = 0x0C
DATAFRAME = 0x0D
BOXED = 0x0E
OBJECT = 0x0F
REFERENCE = 0x10
PADDED = 0x11
REFERENCE_CALLABLE = 0x01

# ---- shared regions (ValueFormat.h, Platform.h, PyControllerRequests.cpp) --
REGION_MARKER = 0xFF
REGION_REFERENCE_BYTES = 17
REGION_HEADER_BYTES = 64
REGION_ALIGNMENT = 64
REGION_PREFIX = "tarnvel-"
MAX_REGION_NAME = 64
REGION_THRESHOLD = 1048576

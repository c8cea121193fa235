"""ISO-2022-CN (RFC 1922, with the extension's CNS 11643 planes 3 to 16).

Importing the package registers the codec under the names ``iso-2022-cn``,
``iso2022_cn``, ``iso-2022-cn-ext``, ``iso2022_cn_ext`` (and the other
spellings Python's name normalisation makes of them, ``csISO2022CN`` too),
so that ``str.encode``, ``bytes.decode``, ``codecs.open``, ``open()``,
``io.TextIOWrapper`` and the ``email`` package use it.  The conversion is the
engine of the iconv-cn modules, linked into the extension ``_codec``.

Besides Python's own error handlers, three of the package's own:

``iso2022cn-hexreplace``
    illegal input and characters without a form as hex text, ``IL--XX`` and
    ``NI--XX`` for each byte (decoding: the bytes of the character with the
    designation and shift it was read under; encoding: the character's
    UTF-16LE bytes);
``iso2022cn-translit``
    encoding only: what the transliteration library proposes for a
    character without a form, else ``?``;
``iso2022cn-hexrestore``
    encoding only: ``IL--XX`` and ``NI--XX`` text in the str goes out as the
    byte it stands for; errors are raised as with ``strict``.
"""

import codecs

from . import _codec

__all__ = ["getregentry", "HEX_HANDLER", "TRANSLIT_HANDLER", "RESTORE_HANDLER"]

HEX_HANDLER = _codec.HEX_HANDLER
TRANSLIT_HANDLER = _codec.TRANSLIT_HANDLER
RESTORE_HANDLER = _codec.RESTORE_HANDLER

NAME = "iso2022_cn"


class Codec(codecs.Codec):
    def encode(self, input, errors="strict"):
        return _codec.encode(input, errors)

    def decode(self, input, errors="strict"):
        return _codec.decode(input, errors)


class IncrementalEncoder(codecs.IncrementalEncoder):
    """Keeps the shift state and the designations across calls; ``final``
    returns the output to SI.  ``reset()`` goes back to the initial state
    and returns the bytes that close the text (the SI), which callers of
    Python's incremental encoders drop; ``encode('', final=True)`` gives
    them too."""

    def __init__(self, errors="strict"):
        super().__init__(errors)
        self._enc = _codec.Encoder()

    def encode(self, input, final=False):
        return self._enc.encode(input, self.errors, final)

    def reset(self):
        return self._enc.reset()

    def getstate(self):
        return self._enc.getstate()

    def setstate(self, state):
        self._enc.setstate(state)


class IncrementalDecoder(codecs.BufferedIncrementalDecoder):
    """Keeps the designations and the shift state across calls, and the
    bytes of a character that a piece ends in; also the shifts, single
    shifts and designations it ends in (up to 256 bytes), which what follows
    may make part of an error, so that pieces give the errors one piece
    gives. ``getstate()`` has them in its bytes."""

    def __init__(self, errors="strict"):
        super().__init__(errors)
        self._dec = _codec.Decoder()

    def _buffer_decode(self, input, errors, final):
        return self._dec.decode(input, errors, final)

    def reset(self):
        super().reset()
        self._dec.reset()

    def getstate(self):
        return (self.buffer, self._dec.getstate())

    def setstate(self, state):
        buffer, flags = state
        self._dec.setstate(flags)
        self.buffer = bytes(buffer)


class StreamWriter(codecs.StreamWriter):
    """Writes through one encoder state; ``reset()`` writes the closing
    shift."""

    def __init__(self, stream, errors="strict"):
        super().__init__(stream, errors)
        self._enc = _codec.Encoder()

    def encode(self, input, errors="strict"):
        return self._enc.encode(input, errors, False), len(input)

    def reset(self):
        data = self._enc.reset()
        if data:
            self.stream.write(data)


class StreamReader(codecs.StreamReader):
    def __init__(self, stream, errors="strict"):
        super().__init__(stream, errors)
        self._dec = _codec.Decoder()

    def decode(self, input, errors="strict"):
        return self._dec.decode(input, errors, False)

    def reset(self):
        super().reset()
        self._dec.reset()


def getregentry():
    return codecs.CodecInfo(
        name=NAME,
        # The extension's functions themselves: no Python call between
        # str.encode or bytes.decode and the conversion.
        encode=_codec.encode,
        decode=_codec.decode,
        incrementalencoder=IncrementalEncoder,
        incrementaldecoder=IncrementalDecoder,
        streamreader=StreamReader,
        streamwriter=StreamWriter,
    )


# Every spelling folded to one: lower case, without "-", "_", " " and ".".
_NAMES = {"iso2022cn", "iso2022cnext", "csiso2022cn"}


def _fold(name):
    return "".join(c for c in name.lower() if c not in "-_ .")


def _search(name):
    if _fold(name) in _NAMES:
        return getregentry()
    return None


# --- the package's error handlers, for other codecs ----------------------

def _hex(prefix, data):
    return "".join("%s%02X" % (prefix, b) for b in data)


def _hexreplace(exc):
    if isinstance(exc, UnicodeDecodeError):
        return _hex("IL--", exc.object[exc.start:exc.end]), exc.end
    if isinstance(exc, UnicodeEncodeError):
        out = []
        for ch in exc.object[exc.start:exc.end]:
            raw = ch.encode("utf-16-le", "surrogatepass")
            out.append(_hex("IL--" if 0xD800 <= ord(ch) <= 0xDFFF else "NI--", raw))
        return "".join(out), exc.end
    raise TypeError("don't know how to handle %s in error callback" % type(exc).__name__)


def _translit(exc):
    if isinstance(exc, UnicodeEncodeError):
        out = []
        for ch in exc.object[exc.start:exc.end]:
            p = _codec.transliterate(ch)
            out.append("?" if p is None else p)
        return "".join(out), exc.end
    raise TypeError("don't know how to handle %s in error callback" % type(exc).__name__)


def _hexrestore(exc):
    # Restoration is what the encoder does with hex text; an error stays one.
    raise exc


codecs.register(_search)
codecs.register_error(HEX_HANDLER, _hexreplace)
codecs.register_error(TRANSLIT_HANDLER, _translit)
codecs.register_error(RESTORE_HANDLER, _hexrestore)


def _register_mail_charset():
    # As for ISO-2022-JP: headers in the B encoding, bodies as they are
    # (7-bit text).
    import email.charset
    for name in ("iso-2022-cn", "iso-2022-cn-ext"):
        email.charset.add_charset(name, email.charset.BASE64, None)


_register_mail_charset()

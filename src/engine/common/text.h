// Bounded message text for the engine's caller-supplied buffers.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

// Formats into buf (cap bytes, terminator included), cutting the text to
// fit at a UTF-8 character boundary. Does nothing when buf is null or cap
// is 0.
void set_message(char* buf, size_t cap, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Where to cut the first length bytes of text so that no UTF-8 character
// is split: length, or the start of a last character that length would
// cut short. Bytes that are not UTF-8 are left as they are.
size_t utf8_cut_length(const char* text, size_t length);

// Length of the well-formed UTF-8 character at text (1 to 4; no overlong
// form, surrogate or value past U+10FFFF), or 0 when the bytes there are
// not one. Reads past a NUL never.
size_t utf8_char_length(const char* text);

// Percent-decoding of length bytes of text as URL readers do ("+" stays);
// false on a broken escape.
bool url_decode(const char* text, size_t length, std::string* out);

// Base name of an archive path: the text after the last '/' or '\\',
// or the whole path when it holds neither. Points into path.
const char* base_name(const char* path);

// Most bytes text_visible_char writes for one character.
inline constexpr size_t kVisibleCharMax = 6;

// The visible form of the character at text, for a terminal or a note
// line: a C0 control, DEL or a byte that is not part of well-formed UTF-8
// becomes "\x1b" (backslash, "x", two lower-case hex digits), a C1 control
// (U+0080 to U+009F in UTF-8) "\u0085"; any other character stays as it
// is. Writes at most kVisibleCharMax bytes to out, unterminated, returns
// their number and sets *used to the bytes of text they stand for. text
// must not be at its NUL.
size_t text_visible_char(const char* text, char* out, size_t* used);

// Writes at most max bytes of text (up to its NUL) to out with every
// control character and stray byte shown as text_visible_char shows it (a
// character that max cuts short as its bytes), so that a name from a
// package, a typed path or a request target cannot steer the terminal.
// With keep_newlines a "\n" stays: the notes' own line ends (a
// "\n" inside a name was escaped in the note).
void text_put_visible(FILE* out, const char* text, size_t max, bool keep_newlines);

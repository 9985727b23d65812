// A small JSON writer for the tool's output.
#include "json_writer.hpp"

#include <brenvold_dat/text.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace brenvold_dat::cli {

namespace {

// Walks the text one character at a time, always from its front. An ASCII escape or a single bad
// byte falls through to the remove_prefix(1) at the bottom. A valid UTF-8 sequence is copied
// whole, removes its own n bytes and uses continue to skip that step, so nothing is dropped twice.
void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        const unsigned char c = static_cast<unsigned char>(s[0]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    const std::size_t n = utf8_sequence_length(s);
                    if (n == 0) {
                        out += "\xEF\xBF\xBD";  // U+FFFD for one offending byte
                    } else {
                        out.append(s.data(), n);
                        s.remove_prefix(n);
                        continue;
                    }
                }
        }
        s.remove_prefix(1);
    }
    out += '"';
}

template <class F>
void append_float(std::string& out, F value) {
    if (std::isnan(value)) {
        out += "\"NaN\"";
    } else if (std::isinf(value)) {
        out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        // to_chars without a format gives the shortest text that reads back as the same value.
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, value);
        // to_chars writes no terminating zero, so r.ptr marks the end of the text.
        out.append(buf, r.ptr);
    }
}

}  // namespace

std::string json_quote(std::string_view utf8) {
    std::string out;
    append_quoted(out, utf8);
    return out;
}

void JsonWriter::newline() {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
}

// Every key and value passes here first for its separator. A value after a key gets none, since
// key() already wrote the comma and the line break for the pair.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_ += level.compact ? ", " : ",";
    if (!level.compact) newline();
    level.empty = false;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_ += ": ";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_object(Layout layout) {
    // Must come before the push: the separator belongs to the enclosing level, which this
    // container then counts as non-empty.
    before_value();
    out_ += '{';
    // Compactness is inherited, so an Indented container inside a Compact one stays on its line.
    const bool compact = layout == Layout::Compact || (!levels_.empty() && levels_.back().compact);
    levels_.push_back({compact});
    return *this;
}

JsonWriter& JsonWriter::begin_array(Layout layout) {
    before_value();
    out_ += '[';
    const bool compact = layout == Layout::Compact || (!levels_.empty() && levels_.back().compact);
    levels_.push_back({compact});
    return *this;
}

// Needs an open container, and the bracket must match its opener. The level is popped before
// newline(), so the bracket lines up with the line that opened it; an empty container stays {} or
// [].
void JsonWriter::close(char bracket) {
    const Level level = levels_.back();
    levels_.pop_back();
    if (!level.empty && !level.compact) newline();
    out_ += bracket;
    if (levels_.empty()) out_ += '\n';
}

JsonWriter& JsonWriter::end_object() {
    close('}');
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::uint(std::uint64_t value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::sint(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::f32(float value) {
    before_value();
    append_float(out_, value);
    return *this;
}

JsonWriter& JsonWriter::f64(double value) {
    before_value();
    append_float(out_, value);
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view utf8) {
    before_value();
    append_quoted(out_, utf8);
    return *this;
}

void write_header_fields(JsonWriter& json, const DatHeader& header) {
    for (const HeaderField& f : kHeaderFields) {
        json.key(f.name);
        // A field has either a u32 member pointer or a bytes one; a null u32 selects the byte
        // array.
        if (f.u32) {
            json.uint(header.*f.u32);
            continue;
        }
        json.begin_array(JsonWriter::Layout::Compact);
        for (std::uint8_t b : header.*f.bytes) json.uint(b);
        json.end_array();
    }
}

}  // namespace brenvold_dat::cli

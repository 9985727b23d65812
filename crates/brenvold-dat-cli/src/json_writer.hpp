// A small JSON writer for the tool's output: shortest round-trip floats, non-finite floats as
// strings, UTF-8 strings escaped, and optional one-line containers for long lists of scalars.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenvold_dat/header.hpp"

namespace brenvold_dat::cli {

class JsonWriter {
public:
    // Containers opened as Compact are written on one line, with everything inside them.
    enum class Layout { Indented, Compact };

    JsonWriter& begin_object(Layout layout = Layout::Indented);
    JsonWriter& end_object();
    JsonWriter& begin_array(Layout layout = Layout::Indented);
    JsonWriter& end_array();
    // The name of the next member of the enclosing object.
    JsonWriter& key(std::string_view name);

    JsonWriter& null();
    JsonWriter& boolean(bool value);
    JsonWriter& uint(std::uint64_t value);
    JsonWriter& sint(std::int64_t value);
    // The shortest text that reads back as the same float; "NaN", "Infinity", "-Infinity" as strings.
    JsonWriter& f32(float value);
    // Likewise for a double.
    JsonWriter& f64(double value);
    // A UTF-8 text; an invalid sequence (which decoded texts never hold) becomes U+FFFD.
    JsonWriter& string(std::string_view utf8);

    // The text so far (since the last drain); after the outermost container closes, the
    // complete document with a final line feed.
    const std::string& text() const noexcept { return out_; }
    std::string take() && noexcept { return std::move(out_); }
    // The text written since the last drain, which the writer forgets while it goes on where it
    // was: a long document is written out in pieces.
    std::string drain() noexcept { return std::exchange(out_, std::string()); }

private:
    struct Level {
        bool compact;
        bool empty = true;
    };
    void before_value();
    void newline();
    void close(char bracket);

    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// The JSON string literal of a UTF-8 text, quotes included.
std::string json_quote(std::string_view utf8);

// Every header field as a member of the open object, in stored order: numbers, and
// version_string as an array of its 16 byte values (info --json and index.json).
void write_header_fields(JsonWriter& json, const DatHeader& header);

}  // namespace brenvold_dat::cli

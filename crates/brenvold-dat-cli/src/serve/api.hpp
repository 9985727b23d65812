// serve's HTTP API without the HTTP: a GET of a path with its query parameters becomes a reply
// (status, content type, body). The documents are the ones the commands print (api_json.hpp,
// survey_json, record_json); no part of a request ever becomes a file path, only ids and numbers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/survey.hpp"

namespace brenvold_dat::cli {

struct ApiReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// {"error": "<message>"} with a line feed, under `status`.
ApiReply api_error(int status, std::string_view message);

// The bounds of /api/entries' page and of a slice of /api/files.
inline constexpr std::uint64_t kDefaultPageRows = 100;
inline constexpr std::uint64_t kMaxPageRows = 1000;
inline constexpr std::uint64_t kMaxSliceBytes = 1u << 20;

// One archive the server shows: its name as given on the command line, and its handle.
struct ServedArchive {
    std::string name;
    DatDatabase db;
};

class ServeApi {
public:
    using Params = std::multimap<std::string, std::string>;

    explicit ServeApi(std::vector<ServedArchive> archives);
    ~ServeApi();

    // Answers GET `path` (starting "/api/"); safe to call from many threads at once.
    ApiReply get(std::string_view path, const Params& params) const;

private:
    struct Cache;  // what is worked out once and kept: the survey, the size order, the diff
    const ServedArchive* archive_of(const Params& params, ApiReply& error) const;
    ApiReply archives() const;
    ApiReply info(const Params& params) const;
    ApiReply entries(const Params& params) const;
    ApiReply entry(std::string_view id_text, const Params& params) const;
    ApiReply file(std::string_view id_text, const Params& params) const;
    ApiReply record(std::string_view id_text, const Params& params) const;
    enum class SurveyForm { Json, Svg, Text };
    ApiReply survey(const Params& params, SurveyForm form) const;
    ApiReply verify(const Params& params) const;
    ApiReply verify_progress(const Params& params) const;
    ApiReply diff(const Params& params) const;

    std::vector<ServedArchive> archives_;
    std::unique_ptr<Cache> cache_;
};

}  // namespace brenvold_dat::cli

/*
 * Fetches a model repository snapshot from a hub server into a local cache whose repository folder
 * holds refs/<revision> files naming commits and snapshots/<commit>/ folders holding the files.
 * snapshotDownload first asks cachedSnapshot, which resolves the revision through its ref and
 * checks the snapshot folder. Offline settings stop there. Otherwise it takes a per-folder lock,
 * checks again, and reads the commit, file list, sizes and digests from the server. Each missing
 * file then goes through fetchFile, whose Transfer callbacks stream it into a .part file, resuming
 * by byte range, before the size and SHA-256 checks and a rename into place. A shared Tracker
 * turns the byte counts of all files into one progress fraction, and every outside name passes
 * safeRelativePath before it becomes a path or URL.
 */
#include "src/inference/hub/hub.h"

#include "src/inference/hub/hub_metadata.h"
#include "src/inference/hub/sha256.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <pwd.h>
#include <unistd.h>

namespace korvel::hub {

namespace fs = std::filesystem;

namespace {

// Counted per fetchFile call; refused ranges and transient libcurl codes both use up attempts.
constexpr int kAttempts = 3;                       // per file, for transfers cut short
constexpr long kConnectTimeoutSeconds = 30;
// Given to libcurl as its low-speed limit: a transfer averaging under 1024 bytes/s for 30 s ends
// with CURLE_OPERATION_TIMEDOUT, which transient() allows to retry.
constexpr long kLowSpeedBytesPerSecond = 1024;     // below this for kLowSpeedSeconds: give up
constexpr long kLowSpeedSeconds = 30;
// 32 << 20 is 33,554,432 bytes, the most metadata body appendToString accepts.
constexpr std::size_t kMaxMetadataBytes = 32u << 20;

std::string env(const char* name)
{
    // An unset variable and an empty one give the same result.
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool envFlag(const char* name)
{
    std::string value = env(name);
    // Case is folded, so "TRUE" or "On" count as set; any other value, unset included, is false.
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// Empty parts are kept: "a//b" gives "a", "", "b", and "" gives one empty part. safeRelativePath
// relies on this to refuse empty components.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// ASCII only, independent of the C locale that std::isalnum would consult.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Names from outside (arguments, the server's file list) become paths and URLs: only plain
// relative components get through, never "..", absolute paths, backslashes or empty parts.
bool safeRelativePath(std::string_view path, std::string_view extraChars, bool anyChars)
{
    // Any two adjacent dots are refused, so "a..b" fails as well as a ".." component. A leading
    // '/' yields an empty first component, which fails below.
    if (path.empty() || path.size() > 1024 || path.find("..") != std::string_view::npos) {
        return false;
    }
    for (const std::string_view component : split(path, '/')) {
        if (component.empty() || component == ".") {
            return false;
        }
        for (const char c : component) {
            const auto u = static_cast<unsigned char>(c);
            // Backslashes and control characters are refused even when anyChars is set.
            if (c == '\\' || u < 0x20 || u == 0x7F) {
                return false;
            }
            // With anyChars, file names may carry any other byte, such as spaces or UTF-8.
            // Repository ids and revisions are limited to ASCII letters, digits and extraChars.
            if (!anyChars && !isAlnum(c) && extraChars.find(c) == std::string_view::npos) {
                return false;
            }
        }
    }
    return true;
}

void checkRepo(const std::string& repo)
{
    const auto parts = split(repo, '/');
    // "--" is refused because repoCacheFolder joins the parts with "--": "a--b" and "a/b" would
    // otherwise both map to models--a--b. Three parts, such as "a/b/c", fail too.
    bool ok = (parts.size() == 1 || parts.size() == 2) && repo.size() <= 200 && repo.find("--") == std::string::npos &&
              safeRelativePath(repo, "._-", false);
    for (const auto part : parts) {
        // No part may begin or end with '.' or '-'.
        ok = ok && !part.empty() && part.front() != '.' && part.front() != '-' && part.back() != '.' && part.back() != '-';
    }
    if (!ok) {
        throw HubError("model repository " + inQuotes(repo) + " is not a valid \"owner/name\" id");
    }
}

// '/' stays allowed, so a revision like "refs/pr/1" passes; it then becomes nested folders under
// refs/.
bool safeRevision(const std::string& revision) { return safeRelativePath(revision, "._+=@-", false); }

void checkRevision(const std::string& repo, const std::string& revision)
{
    if (!safeRevision(revision)) {
        throw HubError(repo + ": revision " + inQuotes(revision) + " is not a valid revision name");
    }
}

void checkFile(const std::string& repo, const std::string& file)
{
    if (!safeRelativePath(file, "", true)) {
        throw HubError(repo + ": file name " + inQuotes(file) + " is not a safe relative path");
    }
}

bool isRegularFile(const fs::path& path)
{
    std::error_code error;
    // The error-code overload returns false for a missing path instead of throwing.
    return fs::is_regular_file(path, error); // follows links into blobs/; a dangling link is missing
}

// The suffix is added to the whole name: "model.bin" becomes "model.bin.part", which
// snapshotComplete scans for.
fs::path partPath(const fs::path& target) { return fs::path(target.string() + ".part"); }

// --- libcurl ------------------------------------------------------------------------------

void initCurl()
{
    // libcurl's global setup runs once per process, before the first handle or escape; call_once
    // keeps concurrent first callers from racing.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;

Easy newEasy()
{
    initCurl();
    // The deleter frees the handle on every exit, including the rethrow of an exception caught in
    // a callback.
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) {
        throw HubError("cannot start a download (libcurl)");
    }
    return easy;
}

std::string escape(std::string_view text)
{
    initCurl();
    // Escaping without a handle encodes every byte outside the unreserved set, so '/' would become
    // %2F. escapePath therefore splits first, while a revision escaped whole keeps its slashes
    // encoded.
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (!escaped) {
        throw HubError("cannot escape a URL component");
    }
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

// Every component escaped, the slashes between them kept.
std::string escapePath(std::string_view path)
{
    std::string result;
    for (const auto component : split(path, '/')) {
        if (!result.empty())
            result += '/';
        result += escape(component);
    }
    return result;
}

void setCommonOptions(CURL* curl, const HubSettings& settings, const std::string& url, char* errorBuffer)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // No signals are used for timeouts, which matters when downloads run off the main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Both the first request and any redirect are limited to http and https.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An HTTP status of 400 or above ends the transfer as CURLE_HTTP_RETURNED_ERROR. curlFailure
    // reports it as "HTTP <status>", and fetchFile looks for 416 there.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "korvel/0.1");
    // The token goes only to https addresses, and libcurl keeps it from hosts that a redirect
    // leads to (the CDN), because it is set as authentication rather than as a raw header.
    if (!settings.token.empty() && url.rfind("https://", 0) == 0) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
        curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, settings.token.c_str());
    }
}

std::string curlFailure(CURLcode code, CURL* curl, const char* errorBuffer)
{
    long status = 0;
    // status stays 0 when no response arrived, as after a connection failure.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR && status != 0) {
        return "HTTP " + std::to_string(status);
    }
    // libcurl fills errorBuffer through CURLOPT_ERRORBUFFER; when it is empty, the generic text
    // for the code is used.
    return errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
}

// --- repository metadata --------------------------------------------------------------------

size_t appendToString(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<std::string*>(user);
    // Returning 0, not size * count, makes libcurl abort the transfer with a write error, which
    // fetchMetadata reports through `why`.
    if (body->size() + size * count > kMaxMetadataBytes) {
        return 0;
    }
    body->append(data, size * count);
    return size * count;
}

// The commit, file list, sizes and digests, or nothing (with the reason) when the server does
// not answer that question.
std::optional<Metadata> fetchMetadata(const std::string& repo, const std::string& revision,
                                      const HubSettings& settings, std::string& why)
{
    // For example, endpoint/api/models/org/model/revision/main?blobs=true.
    const std::string url =
        settings.endpoint + "/api/models/" + escapePath(repo) + "/revision/" + escape(revision) + "?blobs=true";
    auto curl = newEasy();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string body;
    setCommonOptions(curl.get(), settings, url, errorBuffer);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &appendToString);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) {
        why = curlFailure(code, curl.get(), errorBuffer);
        return std::nullopt;
    }
    // When parseMetadata returns nothing, so does this, with `why` as parseMetadata left it.
    auto meta = parseMetadata(body, why);
    if (!meta) {
        return std::nullopt;
    }
    // Without a commit from the server, the revision itself names the snapshot folder and no ref
    // is written.
    if (meta->commit.empty()) {
        meta->commit = revision;
    } else if (!safeRevision(meta->commit) || meta->commit.find('/') != std::string::npos) {
        throw HubError(repo + ": the server named an unusable commit id " + inQuotes(meta->commit));
    }
    return meta;
}

// --- progress ---------------------------------------------------------------------------------

// Sums the bytes of every file to download; sizes not announced are learnt when a download starts.
class Tracker {
public:
    // Each file has one total slot and one done slot; the sums are kept up to date as slots
    // change.
    Tracker(Progress progress, std::size_t files) : progress_(std::move(progress)), total_(files, 0), done_(files, 0) {}

    // A second call for the same file replaces its total instead of adding to it, so a size learnt
    // later corrects the sum.
    void setTotal(std::size_t file, std::uint64_t bytes) { add(sum_total_, total_[file], bytes); }
    std::uint64_t total(std::size_t file) const { return total_[file]; }
    void setDone(std::size_t file, std::uint64_t bytes)
    {
        add(sum_done_, done_[file], bytes);
        report();
    }
    void advance(std::size_t file, std::uint64_t bytes) { setDone(file, done_[file] + bytes); }
    void finish()
    {
        if (progress_) {
            progress_(1.0);
        }
    }

private:
    static void add(std::uint64_t& sum, std::uint64_t& slot, std::uint64_t value)
    {
        // The sum always includes the slot, so the unsigned subtraction cannot wrap. Example: sum
        // 300, slot 100, value 150 gives sum 350 and slot 150.
        sum = sum - slot + value;
        slot = value;
    }
    void report()
    {
        // Nothing is reported while no total is known, which also avoids dividing by zero.
        if (!progress_ || sum_total_ == 0) {
            return;
        }
        // Below 1 until every file is checked and in place; never backwards; not for every packet.
        const double fraction = std::min(0.999, static_cast<double>(sum_done_) / static_cast<double>(sum_total_));
        // Example: after reporting 0.1005, the next report needs at least 0.1015. A smaller
        // fraction, as when a larger total turns up, is not reported.
        if (fraction >= last_ + 0.001) {
            last_ = fraction;
            progress_(fraction);
        }
    }

    Progress progress_;
    std::vector<std::uint64_t> total_, done_;
    std::uint64_t sum_total_ = 0, sum_done_ = 0;
    // Starts below 0, so the first fraction, even 0, is reported.
    double last_ = -1.0;
};

// --- one file ---------------------------------------------------------------------------------

struct Transfer {
    // State for one request, shared by libcurl's header and body callbacks. fetchFile sets the
    // fields down to sizeAnnounced before the request; the rest fill in while it runs.
    CURL* curl = nullptr;
    fs::path part;
    std::uint64_t offset = 0; // bytes already in the .part file when the request went out
    Tracker* tracker = nullptr;
    std::size_t index = 0;
    bool sizeAnnounced = false;

    std::FILE* out = nullptr;
    // Whether decide() has run for this response; it must run once, before the first write.
    bool decided = false;
    // True when the file is written from byte 0, so the running hash covers the whole file. After
    // a resume the hash is unused, and fetchFile hashes the file from disk.
    bool fromStart = false;
    Sha256 hash;
    long status = 0;
    // Set when a 206 answer starts somewhere other than offset; fetchFile then discards the .part
    // file.
    bool rangeMismatch = false;
    std::string ioError;
    std::exception_ptr thrown; // by the progress callback: rethrown once libcurl has returned
    // Of the last response (a redirect's headers are replaced by the next response's).
    std::optional<std::uint64_t> contentLength, rangeStart, rangeTotal;

    // Closes the file when close() was not reached, for example when an exception left the loop
    // early.
    ~Transfer()
    {
        if (out) {
            std::fclose(out);
        }
    }

    // Example for a 206 answer at offset 100: "bytes 100-199/200" gives 200; with no
    // Content-Range, Content-Length 100 gives 100 + 100 = 200. A 200 answer gives its
    // Content-Length, and a response with neither header gives nothing.
    std::optional<std::uint64_t> expectedSize() const
    {
        if (status == 206) {
            if (rangeTotal) {
                return rangeTotal;
            }
            return contentLength ? std::optional(offset + *contentLength) : std::nullopt;
        }
        return contentLength;
    }

    // Folder creation errors are ignored; a failure shows up in fopen, reported through ioError
    // with errno.
    bool open(const char* mode)
    {
        std::error_code error;
        fs::create_directories(part.parent_path(), error);
        out = std::fopen(part.c_str(), mode);
        if (!out) {
            ioError = "cannot write " + part.string() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // At the first body byte (or the end of an empty body): append to the .part file when the
    // server honoured the range, else start it over.
    bool decide()
    {
        // Set first, so a failed decision is not attempted again for later chunks.
        decided = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Only a 206 answer to a resumed request appends. A 200 carries the whole body, so the
        // file is truncated with "wb" and offset reset to 0.
        if (offset > 0 && status == 206) {
            // Appending bytes that start elsewhere would corrupt the file. Returning false makes
            // onBody return 0, libcurl aborts, and fetchFile removes the .part.
            if (!rangeStart || *rangeStart != offset) {
                rangeMismatch = true;
                return false;
            }
            if (!open("ab")) {
                return false;
            }
        } else {
            offset = 0;
            fromStart = true;
            if (!open("wb")) {
                return false;
            }
        }
        // When the metadata gave no size, this response's size becomes the file's total.
        if (!sizeAnnounced) {
            if (const auto size = expectedSize()) {
                tracker->setTotal(index, *size);
            }
        }
        // Bytes already on disk count as done: the resume offset, or 0 after a restart.
        tracker->setDone(index, offset);
        return true;
    }

    // Receives each header line, including the status line of every response along a redirect
    // chain.
    static size_t onHeader(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const std::string_view line(data, size * count);
        // Only the first 16 characters are lower-cased, which covers "content-length:" (15) and
        // "content-range:" (14); values are read from the original line.
        auto lower = std::string(line.substr(0, std::min<std::size_t>(line.size(), 16)));
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Skips leading spaces and reads the leading decimal digits: " 1234\r\n" gives 1234, and a
        // line with no digits gives nothing.
        const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
            while (!text.empty() && text.front() == ' ') {
                text.remove_prefix(1);
            }
            std::uint64_t value = 0;
            std::size_t digits = 0;
            for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
                value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
            }
            return digits ? std::optional(value) : std::nullopt;
        };
        // A status line begins a new response, so a redirect's lengths never describe the final
        // body.
        if (lower.rfind("http/", 0) == 0) {
            t->contentLength.reset();
            t->rangeStart.reset();
            t->rangeTotal.reset();
        } else if (lower.rfind("content-length:", 0) == 0) {
            t->contentLength = number(line.substr(15));
        } else if (lower.rfind("content-range:", 0) == 0) {
            // "bytes 100-199/200"
            std::string_view value = line.substr(14);
            const auto bytes = value.find("bytes");
            if (bytes != std::string_view::npos) {
                value.remove_prefix(bytes + 5);
                t->rangeStart = number(value);
                const auto slash = value.find('/');
                if (slash != std::string_view::npos) {
                    t->rangeTotal = number(value.substr(slash + 1));
                }
            }
        }
        // Accepting the whole line lets the transfer continue; any other count would abort it.
        return size * count;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        try {
            // By the first body chunk, every header of the final response has arrived, so the
            // decision can use them.
            if (!t->decided && !t->decide()) {
                return 0;
            }
            // A short write sets ioError and returns 0, which aborts the transfer; fetchFile never
            // retries it.
            if (std::fwrite(data, 1, bytes, t->out) != bytes) {
                t->ioError = "cannot write " + t->part.string() + ": " + std::strerror(errno);
                return 0;
            }
            if (t->fromStart) {
                t->hash.update(data, bytes);
            }
            t->tracker->advance(t->index, bytes);
        } catch (...) {
            t->thrown = std::current_exception();
            return 0;
        }
        return bytes;
    }

    // Flushes the .part file to disk so the rename that follows never exposes a torn file.
    bool close()
    {
        if (!out) {
            return true;
        }
        // The file is closed even when flushing failed; the message uses errno from the last
        // failing call.
        const bool ok = std::fflush(out) == 0 && ::fsync(fileno(out)) == 0;
        const bool closed = std::fclose(out) == 0;
        out = nullptr;
        if (!ok || !closed) {
            ioError = "cannot write " + part.string() + ": " + std::strerror(errno);
        }
        return ok && closed;
    }
};

// Only these codes lead to another attempt; other failures, HTTP errors included, end the download
// unless a range was refused.
bool transient(CURLcode code)
{
    switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
        return true;
    default:
        return false;
    }
}

// Holds references, so a Job must not outlive the caller's locals. urlRevision is the resolved
// commit, so every file comes from the same commit even if the branch moves meanwhile.
struct Job {
    const std::string& repo;
    const HubSettings& settings;
    std::string urlRevision;
    Tracker& tracker;
};

// Errors are ignored; a file already gone is fine.
void removeQuietly(const fs::path& path)
{
    std::error_code error;
    fs::remove(path, error);
}

void fetchFile(const Job& job, std::size_t index, const std::string& file, const FileInfo& info, const fs::path& target)
{
    const fs::path part = partPath(target);
    const std::string url = job.settings.endpoint + "/" + escapePath(job.repo) + "/resolve/" + escape(job.urlRevision) +
                            "/" + escapePath(file);
    // Builds the error with repository and file in front; the caller throws it.
    const auto fail = [&](const std::string& why) { return HubError(job.repo + ": " + file + ": " + why); };

    // The size from the metadata, else the size learnt from the first successful response.
    std::optional<std::uint64_t> expected = info.size;
    std::optional<std::string> streamedDigest;
    for (int attempt = 1;; ++attempt) {
        std::error_code error;
        // The size of an existing .part file is the resume offset; any error counts as no file.
        std::uint64_t offset = fs::is_regular_file(part, error) ? fs::file_size(part, error) : 0;
        if (error) {
            offset = 0;
        }
        if (info.size && offset > *info.size) {
            removeQuietly(part); // longer than the file can be: not a prefix of it
            offset = 0;
        }
        // A .part of exactly the announced size needs no request; streamedDigest stays empty, so
        // the digest is computed from disk below. A zero-byte file still gets a request.
        if (info.size && offset == *info.size && offset > 0) {
            job.tracker.setDone(index, offset);
            break; // complete already; only the checks below remain
        }

        auto curl = newEasy();
        char errorBuffer[CURL_ERROR_SIZE] = {};
        Transfer t;
        t.curl = curl.get();
        t.part = part;
        t.offset = offset;
        t.tracker = &job.tracker;
        t.index = index;
        t.sizeAnnounced = info.size.has_value();
        setCommonOptions(curl.get(), job.settings, url, errorBuffer);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
        // "100-" asks for everything from byte 100 to the end; no range is sent at offset 0.
        const std::string range = std::to_string(offset) + "-";
        if (offset > 0) {
            curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
        }
        CURLcode code = curl_easy_perform(curl.get());
        // With an empty body onBody never ran, so decide() runs here to create the empty file.
        if (code == CURLE_OK && !t.decided && !t.decide()) {
            code = CURLE_WRITE_ERROR; // an empty body whose file could not be created
        }
        // The file is flushed and closed before any rethrow, so its bytes are on disk for a
        // resume.
        const bool closed = t.close();
        if (t.thrown) {
            std::rethrow_exception(t.thrown); // the .part file stays, for the next call to resume
        }
        // A flush or fsync failure after a good transfer counts as a write error; ioError is set,
        // so it throws below.
        if (code == CURLE_OK && !closed) {
            code = CURLE_WRITE_ERROR;
        }
        if (code == CURLE_OK) {
            if (!expected) {
                expected = t.expectedSize();
            }
            if (t.fromStart) {
                streamedDigest = t.hash.hexDigest();
            }
            break;
        }

        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        // Example: a 500-byte .part answered with 416 is removed, and the next attempt asks for
        // the whole file from byte 0.
        const bool rangeRefused = offset > 0 && (t.rangeMismatch || (code == CURLE_HTTP_RETURNED_ERROR && status == 416));
        if (rangeRefused) {
            removeQuietly(part); // the server will not continue this .part: start over
        }
        if (!t.ioError.empty()) {
            throw fail(t.ioError);
        }
        // With kAttempts 3, the first two attempts may retry; a failure on the third throws.
        if (attempt < kAttempts && (rangeRefused || transient(code))) {
            continue;
        }
        throw fail("download failed: " + curlFailure(code, curl.get(), errorBuffer) + " (" + url + ")");
    }

    std::error_code error;
    // Read after the loop, so it covers both a fresh download and a .part that was already
    // complete.
    const std::uint64_t actual = fs::file_size(part, error);
    if (error) {
        throw fail("the download left no file: " + error.message());
    }
    // A wrong size removes the .part, so the next call starts over rather than resuming a bad
    // file.
    if (expected && actual != *expected) {
        removeQuietly(part);
        throw fail("downloaded " + std::to_string(actual) + " bytes, but the file has " + std::to_string(*expected));
    }
    if (!info.sha256.empty()) {
        std::string digest;
        try {
            // The streamed digest is used only when the whole file passed through this process's
            // hash. A resumed or already complete .part is hashed from disk, and sha256File's
            // runtime_error becomes a HubError.
            digest = streamedDigest ? *streamedDigest : sha256File(part);
        } catch (const std::runtime_error& e) {
            throw fail(e.what());
        }
        if (digest != info.sha256) {
            removeQuietly(part);
            throw fail("SHA-256 " + digest + " differs from the announced " + info.sha256);
        }
    }
    // The rename comes last, so a file at the target has passed whichever size and digest checks
    // apply.
    fs::rename(part, target, error);
    if (error) {
        throw fail("cannot move the download into place: " + error.message());
    }
}

void writeRef(const fs::path& repoDir, const std::string& repo, const std::string& revision, const std::string& commit)
{
    // A revision such as "refs/pr/1" gives nested folders, which create_directories makes.
    const fs::path ref = repoDir / "refs" / revision;
    const fs::path temporary = fs::path(ref.string() + ".tmp");
    std::error_code error;
    fs::create_directories(ref.parent_path(), error);
    {
        // Written to a temporary name and renamed, so a reader of the ref sees either the old
        // commit or the new one.
        std::ofstream out(temporary, std::ios::trunc);
        out << commit;
        out.close();
        // The stream state after close() catches a failed open as well as a failed write.
        if (!out) {
            throw HubError(repo + ": cannot write " + ref.string());
        }
    }
    fs::rename(temporary, ref, error);
    if (error) {
        throw HubError(repo + ": cannot write " + ref.string() + ": " + error.message());
    }
}

// The commit that refs/<revision> names, else the revision itself (a commit id, or a snapshot
// written without metadata).
std::optional<std::string> resolveCommit(const fs::path& repoDir, const std::string& revision)
{
    const fs::path ref = repoDir / "refs" / revision;
    if (!isRegularFile(ref)) {
        return revision;
    }
    std::ifstream in(ref);
    std::string commit;
    std::getline(in, commit);
    // Trailing whitespace, such as a newline, is stripped.
    while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) {
        commit.pop_back();
    }
    // Unusable content makes cachedSnapshot report no snapshot; the offline path in
    // snapshotDownload then uses the revision itself.
    if (!safeRevision(commit)) {
        return std::nullopt;
    }
    return commit;
}

bool snapshotComplete(const fs::path& snapshot, const std::vector<std::string>& files)
{
    std::error_code error;
    if (!fs::is_directory(snapshot, error)) {
        return false;
    }
    if (!files.empty()) {
        // With a list, every named file must be a regular file, links followed.
        return std::all_of(files.begin(), files.end(), [&](const auto& f) { return isRegularFile(snapshot / f); });
    }
    // No list: a snapshot counts once it holds files and no download into it is unfinished (a
    // download by list marks every file it still needs with a ".part" first).
    bool any = false;
    // Iteration uses error codes; any filesystem error makes the snapshot count as incomplete.
    for (auto it = fs::recursive_directory_iterator(snapshot, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->path().extension() == ".part") {
            return false;
        }
        any = any || isRegularFile(it->path());
    }
    return any && !error;
}

// Downloads into one repository folder take turns within the process, so two callers never
// write the same .part file; the second then finds the files in place.
std::unique_lock<std::mutex> lockRepository(const fs::path& repoDir)
{
    // Entries are never removed. Each mutex lives behind a unique_ptr, so its address stays fixed
    // while the map grows.
    static std::mutex mapMutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::mutex* mutex;
    {
        std::lock_guard lock(mapMutex);
        // Keyed by the lexically normal path, so "a/./b" and "a/b" share one mutex.
        auto& slot = locks[repoDir.lexically_normal().string()];
        if (!slot) {
            slot = std::make_unique<std::mutex>();
        }
        mutex = slot.get();
    }
    // The repository mutex stays held until the returned lock is destroyed, at the end of
    // snapshotDownload.
    return std::unique_lock(*mutex);
}

} // namespace

HubSettings HubSettings::fromEnvironment()
{
    HubSettings settings;
    // The order of precedence is HF_HUB_CACHE, then HF_HOME/hub, then ~/.cache/huggingface/hub.
    // The home folder comes from HOME, else from the password database.
    if (const std::string cache = env("HF_HUB_CACHE"); !cache.empty()) {
        settings.cacheRoot = cache;
    } else if (const std::string home = env("HF_HOME"); !home.empty()) {
        settings.cacheRoot = fs::path(home) / "hub";
    } else {
        std::string user = env("HOME");
        if (user.empty()) {
            if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
                user = pw->pw_dir;
            }
        }
        settings.cacheRoot = fs::path(user) / ".cache" / "huggingface" / "hub";
    }
    settings.endpoint = env("HF_ENDPOINT");
    if (settings.endpoint.empty()) {
        settings.endpoint = "https://huggingface.co";
    }
    // Trailing slashes are trimmed so joined URLs get a single '/'; at least one character is
    // kept.
    while (settings.endpoint.size() > 1 && settings.endpoint.back() == '/') {
        settings.endpoint.pop_back();
    }
    settings.offline = envFlag("HF_HUB_OFFLINE");
    settings.token = env("HF_TOKEN");
    return settings;
}

fs::path repoCacheFolder(const std::string& repo, const HubSettings& settings)
{
    // Example: "org/model" gives cacheRoot/models--org--model; an invalid id throws first.
    checkRepo(repo);
    std::string folder = "models";
    for (const auto part : split(repo, '/')) {
        folder += "--" + std::string(part);
    }
    return settings.cacheRoot / folder;
}

std::optional<fs::path> cachedSnapshot(const std::string& repo, const std::string& revision,
                                       const std::vector<std::string>& files, const HubSettings& settings)
{
    const fs::path repoDir = repoCacheFolder(repo, settings);
    // Every input is checked before any path is built, and a bad name throws HubError rather than
    // returning nothing.
    checkRevision(repo, revision);
    for (const auto& file : files) {
        checkFile(repo, file);
    }
    const auto commit = resolveCommit(repoDir, revision);
    if (!commit) {
        return std::nullopt;
    }
    const fs::path snapshot = repoDir / "snapshots" / *commit;
    if (!snapshotComplete(snapshot, files)) {
        return std::nullopt;
    }
    return snapshot;
}

fs::path snapshotDownload(const std::string& repo, const std::string& revision, const std::vector<std::string>& files,
                          Progress progress, const HubSettings& settings)
{
    // First check without the lock, so a cached snapshot never waits behind a download.
    if (auto cached = cachedSnapshot(repo, revision, files, settings)) {
        if (progress) {
            progress(1.0);
        }
        return *cached;
    }
    const fs::path repoDir = repoCacheFolder(repo, settings);

    if (settings.offline) {
        // Names the first listed file that is missing. With no list, or when every listed file
        // exists yet the snapshot is still incomplete, the general message is thrown.
        const auto commit = resolveCommit(repoDir, revision).value_or(revision);
        for (const auto& file : files) {
            if (!isRegularFile(repoDir / "snapshots" / commit / file)) {
                throw HubError(repo + ": " + file + " is not in the model cache (" + settings.cacheRoot.string() +
                               ") and downloads are off (HF_HUB_OFFLINE=1)");
            }
        }
        throw HubError(repo + " at revision " + revision + " is not in the model cache (" + settings.cacheRoot.string() +
                       ") and downloads are off (HF_HUB_OFFLINE=1)");
    }
    if (settings.endpoint.rfind("https://", 0) != 0 && settings.endpoint.rfind("http://", 0) != 0) {
        throw HubError(repo + ": the hub address " + inQuotes(settings.endpoint) + " is not an http(s) URL");
    }
    // The lock is held for the rest of the call, and the cache is checked again once it is
    // acquired.
    const auto turn = lockRepository(repoDir);
    if (auto cached = cachedSnapshot(repo, revision, files, settings)) {
        if (progress) {
            progress(1.0);
        }
        return *cached; // another caller finished it while this one waited
    }

    std::string why;
    const auto meta = fetchMetadata(repo, revision, settings, why);
    // Without metadata, an explicit file list is still enough; the revision then serves as the
    // commit.
    if (!meta && files.empty()) {
        throw HubError(repo + " at revision " + revision + ": cannot list the repository's files: " + why);
    }
    const std::string commit = meta ? meta->commit : revision;
    // meta is dereferenced only when files is empty, and that case already threw when meta was
    // missing.
    const std::vector<std::string> wanted = files.empty() ? meta->files : files;
    if (wanted.empty()) {
        throw HubError(repo + " at revision " + revision + ": the repository lists no files");
    }
    for (const auto& file : wanted) {
        checkFile(repo, file); // the server's list comes from outside too
    }

    const fs::path snapshot = repoDir / "snapshots" / commit;
    std::vector<std::string> missing;
    for (const auto& file : wanted) {
        if (!isRegularFile(snapshot / file)) {
            missing.push_back(file);
        }
    }
    // Only a whole-repository download marks its files: std::ios::app creates an empty .part
    // without truncating one that holds bytes to resume.
    if (files.empty()) {
        for (const auto& file : missing) {
            const fs::path part = partPath(snapshot / file);
            std::error_code error;
            fs::create_directories(part.parent_path(), error);
            if (!fs::exists(part, error)) {
                std::ofstream touch(part, std::ios::app);
            }
        }
    }

    // Only missing files are tracked; files already in place add nothing to the totals.
    Tracker tracker(std::move(progress), missing.size());
    std::vector<FileInfo> infos;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        FileInfo info;
        if (meta) {
            if (const auto it = meta->info.find(missing[i]); it != meta->info.end()) {
                info = it->second;
            }
        }
        // Announced sizes are entered up front, so the fraction reflects every file from the
        // start.
        if (info.size) {
            tracker.setTotal(i, *info.size);
        }
        infos.push_back(info);
    }
    const Job job{repo, settings, commit, tracker};
    // Files download one after another, and the first failure throws. Finished files stay in place
    // and unfinished .part files remain for the next call.
    for (std::size_t i = 0; i < missing.size(); ++i) {
        fetchFile(job, i, missing[i], infos[i], snapshot / missing[i]);
    }
    // Written only after every file is in place, and only when the commit differs from the
    // revision.
    if (commit != revision) {
        writeRef(repoDir, repo, revision, commit);
    }
    // finish() reports exactly 1.0, which report() never does, since it caps the fraction at
    // 0.999.
    tracker.finish();
    return snapshot;
}

} // namespace korvel::hub

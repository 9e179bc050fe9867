#pragma once
// The request and reply that route handlers see: plain values, parsed once
// by the server, with the accessors the handlers use.
#include <cstddef>
#include <functional>
#include <map>
#include <regex>
#include <string>

namespace quillfen {

// Header names compare without regard to case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

// One part of a multipart form: its field name, its content (empty while it
// streams to a content reader), and, for a file, the file's name and type.
struct FormPart {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};
using FormParts = std::multimap<std::string, FormPart>;

struct Request {
  std::string method;
  std::string path;    // percent-decoded, without the query
  std::string target;  // as sent
  std::string version;
  Headers headers;
  std::string body;  // empty for a handler that reads the body itself
  Params params;     // the query, and a url-encoded form body
  FormParts files;   // every part of a multipart form body
  std::smatch matches;
  // The connection's two ends.
  std::string remote_addr;
  int remote_port = 0;
  int local_port = 0;

  bool has_header(const std::string& key) const;
  std::string get_header_value(const std::string& key, size_t id = 0) const;
  size_t get_header_value_count(const std::string& key) const;
  bool has_param(const std::string& key) const;
  std::string get_param_value(const std::string& key, size_t id = 0) const;
  bool is_multipart_form_data() const;
};

struct Response {
  int status = -1;  // unset: 200 once the handler returns
  Headers headers;
  std::string body;

  bool has_header(const std::string& key) const;
  std::string get_header_value(const std::string& key) const;
  // Replaces any earlier value of the header.
  void set_header(const std::string& key, const std::string& value);
  void set_content(std::string content, const std::string& content_type);
};

// Receives the next piece of a body; false stops the reading.
using ContentReceiver = std::function<bool(const char* data, size_t length)>;
// Announces the next part of a multipart form; false stops the reading.
using FormPartReceiver = std::function<bool(const FormPart& part)>;

// Hands a streaming handler its request body piece by piece: the raw bytes,
// or the parts of a multipart form with each part's bytes. False when the
// body could not be read to its end (the client went away, stalled or sent
// a broken form).
class ContentReader {
 public:
  using Raw = std::function<bool(ContentReceiver)>;
  using Multipart = std::function<bool(FormPartReceiver, ContentReceiver)>;
  ContentReader(Raw raw, Multipart multipart) : raw_(std::move(raw)), multipart_(std::move(multipart)) {}
  bool operator()(ContentReceiver receiver) const { return raw_(std::move(receiver)); }
  bool operator()(FormPartReceiver part, ContentReceiver receiver) const {
    return multipart_(std::move(part), std::move(receiver));
  }

 private:
  Raw raw_;
  Multipart multipart_;
};

using Handler = std::function<void(const Request&, Response&)>;
using StreamingHandler = std::function<void(const Request&, Response&, const ContentReader&)>;

// "%XX" sequences decoded; with `plus_is_space`, also "+" as a blank (form and query values).
std::string decode_url(std::string_view text, bool plus_is_space);
// "a=1&b=2" into `params`, names and values decoded.
void parse_query(std::string_view text, Params& params);

}  // namespace quillfen

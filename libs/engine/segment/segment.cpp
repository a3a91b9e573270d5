#include "engine/segment/segment.hpp"

namespace engine::segment {

json::Value DownloadStatus::to_json() const {
  json::Object o;
  o.insert_or_assign("running", running);
  o.insert_or_assign("done", done);
  o.insert_or_assign("total", total);
  o.insert_or_assign("file", file ? json::Value(*file) : json::Value());
  o.insert_or_assign("error", error ? json::Value(*error) : json::Value());
  o.insert_or_assign("cancelled", cancelled);
  o.insert_or_assign("finished", finished);
  return json::Value(std::move(o));
}

std::expected<std::string, std::string> Segmenter::require_model() const {
  return std::unexpected(std::string(kNotAvailable));
}

std::expected<bool, std::string> Segmenter::start_download() { return std::unexpected(std::string(kNotAvailable)); }

}  // namespace engine::segment

#include "engine/lightroom/archive.hpp"

#include "json/json.hpp"
#include "json/write.hpp"

namespace engine::lightroom_archive {

namespace {

using catalog::IoError;
using catalog::IoResult;
using std::unexpected;

IoError invalid(std::string text) { return IoError(IoError::Kind::invalid_input, std::move(text)); }
IoError too_large() { return invalid("Lightroom archive exceeds 32 MiB"); }

bool past_bound(std::uint64_t count, std::size_t more) {
  return more > kMaxArchiveBytes || count > kMaxArchiveBytes - more;
}

std::string json_string(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

}  // namespace

IoResult<> BoundedWriter::write_all(std::string_view bytes) {
  if (past_bound(count_, bytes.size())) return unexpected(too_large());
  while (true) {
    auto r = sink_.write(bytes);
    if (r || r.error().kind() != IoError::Kind::interrupted) {
      if (!r) return r;
      break;
    }
  }
  count_ += bytes.size();
  return {};
}

ZlibWriter::ZlibWriter(BoundedWriter& out) : out_(out) {
  ready_ = deflateInit2(&z_, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

ZlibWriter::~ZlibWriter() {
  if (ready_) deflateEnd(&z_);
}

IoResult<> ZlibWriter::write_all(std::string_view bytes) {
  if (past_bound(count_, bytes.size())) return unexpected(too_large());
  if (auto r = run(bytes, Z_NO_FLUSH); !r) return r;
  count_ += bytes.size();
  return {};
}

IoResult<> ZlibWriter::run(std::string_view input, int flush) {
  if (!ready_) return unexpected(invalid("compression failed: the compressor could not start"));
  char buffer[16384];
  while (true) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    z_.next_out = reinterpret_cast<Bytef*>(buffer);
    z_.avail_out = sizeof buffer;
    const int status = deflate(&z_, flush);
    const std::size_t consumed = input.size() - z_.avail_in;
    const std::size_t produced = sizeof buffer - z_.avail_out;
    if (produced) {
      if (auto r = out_.write_all(std::string_view(buffer, produced)); !r) return r;
    }
    if (status == Z_STREAM_ERROR) return unexpected(invalid("compression failed: stream error"));
    if (status == Z_STREAM_END) return {};
    if (status == Z_NEED_DICT) return unexpected(invalid("unsupported compressor status: need dictionary"));
    if (status != Z_OK && status != Z_BUF_ERROR) return unexpected(invalid("compression failed: " + std::to_string(status)));
    if (consumed > input.size()) return unexpected(invalid("invalid compressor progress"));
    if (flush == Z_NO_FLUSH && consumed == input.size()) return {};
    if (consumed == 0 && produced == 0) return unexpected(invalid("compressor made no progress"));
    input.remove_prefix(consumed);
  }
}

catalog::ContentFn write_archive(const lightroom_catalog::CatalogImport& model) {
  return [&model](catalog::ByteWriter& sink) -> IoResult<> {
    BoundedWriter out(sink);
    if (auto r = out.write_all(kHeader); !r) return r;
    ZlibWriter z(out);
    auto put = [&](std::string_view s) { return z.write_all(s); };
    auto rows = [&](std::string_view key, const std::vector<json::Value>& list, bool comma) -> IoResult<> {
      std::string head = std::string(comma ? "," : "") + json_string(key) + ":[";
      if (auto r = put(head); !r) return r;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (auto r = put((i ? "," : "") + json::to_text(list[i])); !r) return r;
      }
      return put("]");
    };
    if (auto r = put("{\"version\":1,\"source\":" + json_string(model.source) + ",\"photos\":["); !r) return r;
    for (std::size_t i = 0; i < model.photos.size(); ++i) {
      const auto& p = model.photos[i];
      std::string s = std::string(i ? "," : "") + "{\"source_id\":" + std::to_string(p.source_id) +
                      ",\"uuid\":" + json_string(p.uuid) + ",\"path\":" + json_string(p.path) + ",\"image\":" + json::to_text(p.image) +
                      ",\"settings\":" + json_string(p.settings) + ",\"xmp\":" + json_string(p.xmp) + ",\"keywords\":[";
      for (std::size_t k = 0; k < p.keywords.size(); ++k) s += (k ? "," : "") + json_string(p.keywords[k]);
      s += "]";
      if (auto r = put(s); !r) return r;
      if (auto r = rows("history", p.history, true); !r) return r;
      if (auto r = rows("snapshots", p.snapshots, true); !r) return r;
      if (auto r = put("}"); !r) return r;
    }
    if (auto r = put("]"); !r) return r;
    if (auto r = rows("collections", model.collections, true); !r) return r;
    if (auto r = rows("members", model.members, true); !r) return r;
    if (auto r = rows("collection_content", model.collection_content, true); !r) return r;
    std::string w = ",\"warnings\":[";
    for (std::size_t i = 0; i < model.warnings.size(); ++i) w += (i ? "," : "") + json_string(model.warnings[i]);
    if (auto r = put(w + "]}"); !r) return r;
    return z.finish();
  };
}

}  // namespace engine::lightroom_archive

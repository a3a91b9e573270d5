// Helpers for import and folder-synchronisation tests: a counting fake
// prober that reads small text "photos", and a session over a temporary
// folder.
//
// A fake photo is a text file. Its probe: the format from the extension in
// upper case, raw for CR2/CR3/NEF/ARW/DNG, 40 × 30 pixels, the file's size
// and content hash; a first line "DATE=…" gives the capture date, a file
// starting "BAD" fails with "not a photo".
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "base/testing.hpp"
#include "catalog/path_text.hpp"
#include "engine/importing/import.hpp"
#include "engine/session/session.hpp"
#include "preview/hash.hpp"

namespace engine::testing {

struct FakeProber {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::multiset<std::string>> seen = std::make_shared<std::multiset<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  media::SharedProber hook() const {
    auto c = calls;
    auto s = seen;
    auto m = mutex;
    return std::make_shared<const media::Prober>([c, s, m](const std::string& path) -> media::ProbeResult {
      c->fetch_add(1);
      {
        std::lock_guard lock(*m);
        s->insert(path);
      }
      // The path is the library's text of the file's bytes, as for the
      // real prober.
      const std::string file = catalog::native_path(path);
      std::error_code ec;
      if (!std::filesystem::is_regular_file(file, ec)) return std::unexpected(std::string("No such file or directory"));
      const std::string bytes = base::testing::read_file(file);
      if (bytes.rfind("BAD", 0) == 0) return std::unexpected(std::string("not a photo"));
      media::ProbeInfo p = media::placeholder_probe(path);
      p.file_size = bytes.size();
      p.width = 40;
      p.height = 30;
      p.content_hash = preview::hash::hash_bytes(bytes).to_string();
      for (const char* raw : {"CR2", "CR3", "NEF", "ARW", "DNG"}) {
        if (p.format == raw) p.is_raw = true;
      }
      p.kind = p.is_raw ? catalog::model::MediaKind::Raw : catalog::model::MediaKind::Image;
      if (bytes.rfind("DATE=", 0) == 0) p.captured = bytes.substr(5, bytes.find('\n') - 5);
      return p;
    });
  }
  int count() const { return calls->load(); }
  std::size_t times(const std::string& path) const {
    std::lock_guard lock(*mutex);
    return seen->count(path);
  }
};

// photo_text: the content of a fake photo captured at `date`, made unique by `tag`.
inline std::string photo_text(const std::string& date, const std::string& tag) { return "DATE=" + date + "\n" + tag; }

}  // namespace engine::testing

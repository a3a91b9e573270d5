/*
 * Reads the summary of an ONNX model (inputs, outputs, opset, producer and external weights) by
 * walking its protobuf fields, without decoding the tensor data. The nested readers share one
 * Walker: each reads fields from the current position up to its own end, and callers then seek to
 * the end of the field they handed over, so unread or unknown content is skipped. Findings from
 * the graph and the opset imports gather in a Walk. Inputs are settled only after the whole model
 * is read, because initialisers may follow them.
 */
#include "faces/onnx/probe.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace faces::onnx {

namespace {

// TRY expands to two statements and leaves var in the enclosing scope, so it needs a braced block
// and a name not yet used there.
#define TRY(var, expr)                                             \
  auto var = (expr);                                               \
  if (!var) return std::unexpected(std::move(var).error())
// TRYV is a single if statement and can be the body of an unbraced if, but an else written after
// it would bind to the inner if.
#define TRYV(expr)                                                 \
  if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_).error())

ProbeError invalid(std::string_view m) { return ProbeError::invalid(m); }

// Returns null for a field of another wire type. The pointer refers into f and lives no longer
// than it.
const Delimited* delimited(const Field& f) { return std::get_if<Delimited>(&f.value); }

Result<Dim> dimension(Walker& w, std::uint64_t end) {
  // A dimension that carries neither a value nor a name stays Named with no text. If both occur,
  // the one read last wins.
  Dim d{Dim::Named{}};
  while (true) {
    TRY(fr, w.next(end));
    if (!*fr) break;
    const Field& f = **fr;
    if (f.number == 1) {
      if (auto* v = std::get_if<Varint>(&f.value)) {
        // Protobuf sends a negative int64 as its 64-bit two's complement, so the cast turns
        // 18,446,744,073,709,551,615 back into -1.
        d.value = Dim::Fixed{static_cast<std::int64_t>(v->value)};
        continue;
      }
    }
    if (auto* p = delimited(f)) {
      if (f.number == 2) {
        TRY(s, w.string(p->start, p->end));
        d.value = Dim::Named{std::move(*s)};
      }
      TRYV(w.seek(p->end));
    }
  }
  TRYV(w.seek(end));
  return d;
}

Result<void> tensor_type(Walker& w, std::uint64_t end, TensorInfo& info) {
  while (true) {
    TRY(fr, w.next(end));
    if (!*fr) break;
    const Field& f = **fr;
    if (f.number == 1) {
      if (auto* v = std::get_if<Varint>(&f.value)) {
        // A type number wider than 32 bits becomes 0, ONNX's undefined type. Plain truncation
        // would turn 4,294,967,297 into 1, which is float32.
        info.elem_type = v->value >> 32 ? 0 : static_cast<std::uint32_t>(v->value);
        continue;
      }
    }
    if (auto* p = delimited(f)) {
      if (f.number == 2) {
        // Dims are collected locally and assigned once the shape has been read in full. A shape
        // without dimensions still assigns an empty list, and a repeated shape field replaces the
        // earlier one.
        std::vector<Dim> dims;
        while (true) {
          TRY(gr, w.next(p->end));
          if (!*gr) break;
    const Field& g = **gr;
          if (auto* q = delimited(g)) {
            if (g.number == 1) {
              // The 17th dimension is refused before it is read, which bounds the list whatever
              // the input holds.
              if (dims.size() == 16) return std::unexpected(invalid("too many dimensions"));
              TRY(d, dimension(w, q->end));
              dims.push_back(std::move(*d));
            }
            TRYV(w.seek(q->end));
          }
        }
        info.dims = std::move(dims);
      }
      TRYV(w.seek(p->end));
    }
  }
  TRYV(w.seek(end));
  return {};
}

// string_entry: a StringStringEntryProto ending at `end` (key 1, value 2).
Result<std::pair<std::string, std::string>> string_entry(Walker& w, std::uint64_t end) {
  std::pair<std::string, std::string> out;
  while (true) {
    TRY(er, w.next(end));
    if (!*er) break;
    const Field& e = **er;
    if (auto* t = delimited(e)) {
      if (e.number == 1 || e.number == 2) {
        TRY(text, w.string(t->start, t->end));
        (e.number == 1 ? out.first : out.second) = std::move(*text);
      }
      TRYV(w.seek(t->end));
    }
  }
  return out;
}

struct Walk {
  OnnxInfo info;
  // Inputs as the graph lists them, including those that merely declare an initialiser. probe
  // filters them later.
  std::vector<TensorInfo> raw_inputs;
  std::unordered_set<std::string> initializers;
  // Set once a graph field is seen, so that a model without one gets its own error.
  bool graph = false;
};

Result<void> graph(Walker& w, std::uint64_t end, Walk& walk) {
  while (true) {
    TRY(fr, w.next(end));
    if (!*fr) break;
    const Field& f = **fr;
    auto* p = delimited(f);
    // A field that is not delimited has no payload left to skip, so no seek is needed.
    if (!p) continue;
    if (f.number == 5) {
      // An initialiser: its name, and whether its data lies in another file
      // (external_data entries, data_location 1).
      std::optional<std::string> location;
      bool external = false;
      while (true) {
        TRY(gr, w.next(p->end));
        if (!*gr) break;
        const Field& g = **gr;
        if (g.number == 14)
          if (auto* v = std::get_if<Varint>(&g.value)) external = external || v->value == 1;
        if (auto* q = delimited(g)) {
          if (g.number == 8) {
            TRY(s, w.string(q->start, q->end));
            // The cap bounds the memory spent on names. Past a million, new names are no longer
            // recorded, while reading goes on.
            if (walk.initializers.size() < 1'000'000 || walk.initializers.contains(*s))
              walk.initializers.insert(std::move(*s));
          } else if (g.number == 13 && !walk.info.external_weights) {
            // StringStringEntryProto: key 1, value 2; one that does not read
            // names no file (the loader refuses the weight all the same).
            external = true;
            if (auto entry = string_entry(w, q->end); entry && entry->first == "location")
              location = std::move(entry->second);
          }
          // This seek also recovers from a string_entry that failed partway, since it moves on to
          // the entry's end wherever reading stopped.
          TRYV(w.seek(q->end));
        }
      }
      // The first external initialiser decides the reported file. An empty string here means that
      // weights are external but no location was read, which differs from no value at all.
      if (external && !walk.info.external_weights) walk.info.external_weights = location.value_or(std::string());
    } else if (f.number == 11) {
      // This limit is far above the final 64 because ONNX models may list every initialiser among
      // the inputs as well.
      if (walk.raw_inputs.size() >= 200'000) return std::unexpected(invalid("too many inputs"));
      TRY(v, value_info(w, p->end));
      walk.raw_inputs.push_back(std::move(*v));
    } else if (f.number == 12) {
      if (walk.info.outputs.size() >= 64) return std::unexpected(invalid("too many outputs"));
      TRY(v, value_info(w, p->end));
      walk.info.outputs.push_back(std::move(*v));
    }
    TRYV(w.seek(p->end));
  }
  return {};
}

Result<void> opset_import(Walker& w, std::uint64_t end, Walk& walk) {
  std::string domain;
  std::optional<std::int64_t> version;
  while (true) {
    TRY(fr, w.next(end));
    if (!*fr) break;
    const Field& f = **fr;
    if (f.number == 2) {
      if (auto* v = std::get_if<Varint>(&f.value)) version = static_cast<std::int64_t>(v->value);
    }
    if (auto* p = delimited(f)) {
      if (f.number == 1) {
        TRY(s, w.string(p->start, p->end));
        domain = std::move(*s);
      }
      TRYV(w.seek(p->end));
    }
  }
  // Domain and version can arrive in either order, so the choice waits until both had their
  // chance. An import for another domain, such as "ai.onnx.ml", leaves opset alone, and of several
  // matching imports the last one counts.
  if ((domain.empty() || domain == "ai.onnx") && version) walk.info.opset = version;
  return {};
}

// Reads the top-level fields: 2 is the producer, 7 the graph and 8 an opset import. The remaining
// checks run after the walk because they depend on the complete set of names.
Result<OnnxInfo> probe(Walker& w) {
  Walk walk;
  const std::uint64_t end = w.limit();
  while (true) {
    TRY(fr, w.next(end));
    if (!*fr) break;
    const Field& f = **fr;
    auto* p = delimited(f);
    if (!p) continue;
    if (f.number == 2) {
      TRY(s, w.string(p->start, p->end));
      walk.info.producer = std::move(*s);
    } else if (f.number == 7) {
      walk.graph = true;
      TRYV(graph(w, p->end, walk));
    } else if (f.number == 8) {
      TRYV(opset_import(w, p->end, walk));
    }
    TRYV(w.seek(p->end));
  }
  if (!walk.graph) return std::unexpected(invalid("no graph"));
  // An input that shares its name with an initialiser has a stored default and need not be fed.
  // With inputs "x" and "w" and an initialiser "w", "x" alone remains.
  for (auto& in : walk.raw_inputs)
    if (!walk.initializers.contains(in.name)) walk.info.inputs.push_back(std::move(in));
  if (walk.info.inputs.size() > 64) return std::unexpected(invalid("too many inputs"));
  if (walk.info.inputs.empty() || walk.info.outputs.empty())
    return std::unexpected(invalid("the graph has no inputs or no outputs"));
  // A member of a local is not moved implicitly on return, so without std::move the whole result
  // would be copied.
  return std::move(walk.info);
}

// Runs before a Walker is built, so an empty or oversized model is refused without reading any
// fields.
Result<void> sized(std::uint64_t n) {
  if (n > kMaxModelBytes) return std::unexpected(invalid("the model exceeds 512 MiB"));
  if (n == 0) return std::unexpected(invalid("the file is empty"));
  return {};
}

}  // namespace

// Only field 1, the tensor type, is read. For other kinds, such as sequences or maps, info is left
// as it was.
Result<void> type_proto(Walker& w, std::uint64_t end, TensorInfo& info) {
  while (true) {
    TRY(fr, w.next(end));
    if (!*fr) break;
    const Field& f = **fr;
    if (auto* p = delimited(f)) {
      if (f.number == 1) TRYV(tensor_type(w, p->end, info));
      TRYV(w.seek(p->end));
    }
  }
  TRYV(w.seek(end));
  return {};
}

// Reads a name (field 1) and a type (field 2). Both are optional here, so a missing one leaves the
// default in the result.
Result<TensorInfo> value_info(Walker& w, std::uint64_t end) {
  TensorInfo info;
  while (true) {
    TRY(fr, w.next(end));
    if (!*fr) break;
    const Field& f = **fr;
    if (auto* p = delimited(f)) {
      if (f.number == 1) {
        TRY(s, w.string(p->start, p->end));
        info.name = std::move(*s);
      } else if (f.number == 2) {
        TRYV(type_proto(w, p->end, info));
      }
      TRYV(w.seek(p->end));
    }
  }
  TRYV(w.seek(end));
  return info;
}

Result<OnnxInfo> probe_reader(std::string_view bytes) {
  TRYV(sized(bytes.size()));
  Walker w(Walker::memory(bytes), bytes.size());
  return probe(w);
}

Result<OnnxInfo> probe_path(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(ProbeError::io(std::strerror(errno)));
  auto source = Walker::file(f);  // closes the file on every return
  // The size is found by seeking to the end, because both the limit check and the Walker need it
  // before reading starts.
  if (fseeko(f, 0, SEEK_END) != 0) return std::unexpected(ProbeError::io(std::strerror(errno)));
  const off_t size = ftello(f);
  // ftello reports failure as -1, which has to be caught before the cast below would turn it into
  // a huge size.
  if (size < 0) return std::unexpected(ProbeError::io(std::strerror(errno)));
  TRYV(sized(static_cast<std::uint64_t>(size)));
  // The position is still at the end of the file after measuring, so it goes back to the start
  // before the walk.
  if (fseeko(f, 0, SEEK_SET) != 0) return std::unexpected(ProbeError::io(std::strerror(errno)));
  Walker w(std::move(source), static_cast<std::uint64_t>(size));
  return probe(w);
}

}  // namespace faces::onnx

// The verdict on a library folder: is it a library, whose, and what does it
// lack. Every road that opens one takes it from here and nowhere else
// (--library and the remembered library at start-up, Open Library, Open
// Recent Library, Try Again, a switch from the settings window, the check
// before a switch, the folder followed while the library is open): survey
// reads the facts, judge turns them into one verdict, and the opening
// carries it out.
//
//   auto facts = engine::library::survey(folder, session.known_libraries);
//   auto judged = engine::library::judge(facts, consent);
//
// The facts, and what they come to (the own copy: the program's own copy
// of the library's last snapshot, in the settings folder, with its own log
// of the changes after it; "the files' reach": the furthest change that
// catalog.snap, catalog.log or catalog.id says the library went to):
//
//   catalog.snap                      the own copy              verdict
//   --------------------------------  ------------------------  -----------------------------------------
//   a snapshot the program wrote of   any                       open (an older one of this library: what
//     this library, or an older one                               the own records hold beyond it is offered)
//     of it, or one it can't tell
//   another library's, or one it      reaches the files' reach  put back: catalog.snap set aside, the own
//     never wrote at its number or                                copy in its place, opened from it
//     later; gone, empty, cut short,  stops short of it         ask, naming both numbers; with the yes
//     or unreadable                                               (Open the Older Copy) put back
//   gone, empty, cut short, or        none                      ask where a log or catalog.id tells of
//     unreadable                                                  changes (a log from change 1 on opens,
//                                                                 rebuilt from it; a snapshot that holds
//                                                                 other bytes opens, and the opening
//                                                                 names what it can't read)
//   no catalog file at all            an own record names the   put back where something of the library
//                                       folder                    is left in it, else ask
//                                     none                      ask where anything knows the folder (what
//                                                                 is left of a library, the remembered
//                                                                 library, the recent list); with the yes
//                                                                 (Make a New Library Here), or where
//                                                                 nothing does, make a new library
//
// Only what the numbers prove is said: "Nothing is lost" where the own
// record reaches the files' reach and tells nothing missing (nothing_lost).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/store/lacking.hpp"
#include "engine/store/library.hpp"

namespace engine::library {

// SnapFacts: what catalog.snap is, judged from its length, its ends and
// which file it is (its bytes read only where nothing else tells).
struct SnapFacts {
  enum class State : std::uint8_t {
    absent,    // no file there
    zeros,     // nothing but zero bytes, or no bytes: a write that was lost
    snapshot,  // begins and ends as a snapshot of this program's
    cut,       // begins as one and stops before its end
    other,     // holds other bytes (or an opening could not read it)
  };
  // Whose: of a snapshot, when the program keeps its own copy of the
  // library: the program's own (or at its copy's number and the same), an
  // older one of this library (or of one it can't tell), or one the
  // program never wrote of it (another library's, or another copy's at its
  // number or later).
  enum class Whose : std::uint8_t { ours, older, another };
  State state = State::absent;
  // not_a_file: something that can't be read as a file is there (a
  // folder): the opening names it.
  bool not_a_file = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> seq;
  Whose whose = Whose::ours;
  // surely: of another's, known for another library's (the program keeps
  // that library's own copy, or its first photos are not this library's);
  // else it may be this library's own, written with other settings, and
  // its number counts as far as the library went.
  bool surely = false;
};

// LogFacts: what catalog.log begins and ends with.
struct LogFacts {
  bool present = false;
  // records: it holds whole records after its header (or without one).
  bool records = false;
  // after, library: its header follows the snapshot of `after` and names
  // that library (none without a header).
  std::optional<std::uint64_t> after;
  std::optional<std::string> library;
  std::optional<std::uint64_t> first, last;
};

// IdFacts: what catalog.id says.
struct IdFacts {
  bool present = false;
  std::string library;
  std::uint64_t snapshot = 0;
  // snapshot_named: it names the snapshot after which the log begins with
  // its header (a snapshot the journal wrote there: none when it could
  // not write one).
  bool snapshot_named = false;
  std::uint64_t last = 0;
};

// OwnFacts: the program's own record of the library: its copy of the
// snapshot (its number), the own log's last change after it, and whether
// that record reaches its end (not stopped, read to its end).
struct OwnFacts {
  std::string library;
  std::uint64_t seq = 0;
  std::uint64_t last = 0;
  bool complete = true;
  // by_path: found by the folder's path alone (the folder's files name no
  // library).
  bool by_path = false;
};

// FolderFacts: every fact an opening judges a folder by.
struct FolderFacts {
  std::filesystem::path folder;
  bool exists = false;
  SnapFacts snap;
  LogFacts log;
  IdFacts id;
  // traces: what is left there of a library besides its catalog files
  // (library_traces).
  std::vector<std::string> traces;
  std::optional<OwnFacts> own;
  // path_recorded: an own record names the folder's path as the place of
  // a library (as the path is named, or as it resolves through links).
  bool path_recorded = false;
  // remembered: the remembered library or the recent list names it.
  bool remembered = false;
  // library: the library the files are, as the opening takes it (empty:
  // none named, or a copy of another that takes an id of its own).
  std::string library;
  // by_snapshot: catalog.id is gone and the library is not the one the
  // files name: catalog.snap is the snapshot the program wrote of a library
  // its log does not name, or the files name a library the program's own
  // records place elsewhere while the record of this folder's path names
  // another (another library's log or snapshot put in place): `own` is the
  // library's record, and catalog.id names it again before it opens.
  bool by_snapshot = false;

  // reach: the furthest change the library's files say it went to.
  std::uint64_t reach() const;
  // catalog_files: catalog.snap, catalog.log or catalog.id is there.
  bool catalog_files() const { return snap.state != SnapFacts::State::absent || log.present || id.present; }
  // known: anything knows the folder for a library's: its files, what is
  // left of one, an own record, the settings (a log of a header alone at
  // change 0, and nothing else, is a new library stopped before its first
  // snapshot: never made).
  bool known() const;
};

// survey: the facts of `folder`, with the libraries `known` names;
// `unreadable`: an opening could not read its catalog.snap.
FolderFacts survey(const std::filesystem::path& folder, const KnownLibraries& known, bool unreadable = false);

enum class Verdict : std::uint8_t { open, put_back, ask, make_new };

// Judgement: the verdict and what it rests on.
struct Judgement {
  Verdict verdict = Verdict::open;
  // put_back: which touch of catalog.snap the own copy goes back over.
  SnapshotPutBack::Touch touch = SnapshotPutBack::Touch::removed;
  // reach: the furthest change the files say the library went to; own_last:
  // the own record's last change; older: the own copy put back stops short
  // of the reach (the changes after it were made elsewhere).
  std::uint64_t reach = 0;
  std::uint64_t own_last = 0;
  bool older = false;
  // numbered: catalog.id names the library and what its log held: without
  // it nothing proves that the library lacks nothing.
  bool numbered = false;
  // log_aside: catalog.log holds records the opening sets aside unapplied
  // (its header names another library, or follows a later snapshot than
  // catalog.snap): they may be this library's changes, so nothing proves
  // that it lacks nothing.
  bool log_aside = false;
  // older_snapshot: catalog.snap is a snapshot older than the one the
  // library's log follows (an older copy put in its place).
  bool older_snapshot = false;
  // asked: what was found, as the refusal says it; offers: the yes that
  // the question takes (a new library there, or the older copy).
  std::string asked;
  bool offers_new = false;
  bool offers_older = false;
  // set_aside: before a new library is made there, the catalog files of
  // the one that was (a log or catalog.id) are kept aside.
  bool set_aside = false;
};

// judge: the verdict on `facts` with `consent`.
Judgement judge(const FolderFacts& facts, const Consent& consent = {});

// nothing_lost: the own record proves that the library lacks nothing: it
// was read whole, holds no change the files lack, and reaches as far as
// the files said the library went (which catalog.id must say), and no
// log's records are set aside unapplied.
bool nothing_lost(const OwnLogFinding& own, const Judgement& judged);

// put_back_by: carries out a put-back verdict on `folder` (the files
// judged as `facts`): catalog.snap kept aside (when there is one) and the
// own copy written in its place (after the log's header, when every
// catalog file was gone). Nothing when it could not be done (logged), or
// `refused` when no free name was left to keep the file aside under.
std::optional<SnapshotPutBack> put_back_by(const FolderFacts& facts, const Judgement& judged);

// name_library: where the folder's files name no library (catalog.id gone,
// the log emptied) and the program's own record of the folder's path names
// one, catalog.id names it again before the library opens, so that the
// opening knows it for that library (its own records with it).
void name_library(const FolderFacts& facts);

// set_aside_catalog_files: before a new library is made in `folder`, where
// the user said so over the catalog files of one that was there (a log,
// catalog.id, a snapshot that can't be read), each is kept aside under a
// free name (".replaced-N"); false when one could not be (logged).
bool set_aside_catalog_files(const std::filesystem::path& folder, const FolderFacts& facts);

}  // namespace engine::library

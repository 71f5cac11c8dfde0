// One run of Merger::Merge: the walk over layer C with parallel directory
// descriptors in A and B, and the per-entry rules.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/overlay/merger.h"
#include "internal/overlay/primitives.h"
#include "internal/overlay/replace.h"
#include "pkg/errors/errors.h"
#include "pkg/sys/fd.h"

namespace orvane::overlay {

class MergeRun {
 public:
  /// `b_root` is layer B opened as a directory (also the working directory).
  MergeRun(const std::string& layerA, const std::string& layerB, const std::string& layerC,
           MergeMode mode, int b_root);

  /// Checks made before anything changes: B (and C in the move mode) must be
  /// writable, B and C must not hold one another, and C must not use overlay
  /// features these rules cannot fold (redirected directories, "user."
  /// markers). Sets up the guards of the walk.
  Status Prepare();

  /// Walks layer C and merges each entry. Returns only walk failures.
  Status Run();

  uint64_t skipped() const { return skipped_; }

 private:
  // One directory of C being walked, with the same directory in B and A.
  struct Frame {
    sys::UniqueFd c;
    sys::UniqueFd b;       // absent when B has no real directory here
    int b_errno = ENOENT;  // why b is absent
    sys::UniqueFd a;       // absent when A has no real directory here
    DstState b_state;      // owner and mode of B's directory, when known
    // Whether B's directory has a default ACL; looked up when first needed.
    std::optional<bool> b_default_acl;
    NameList names;
    size_t next = 0;
    size_t rel_len = 0;  // length of rel_ naming this directory
  };

  // One entry of the current directory of C.
  struct Entry {
    Frame* parent = nullptr;
    const char* name = nullptr;
    unsigned char dtype = 0;  // C's type from its listing (resolved)
    sys::UniqueFd dir_c;      // C's entry opened, when a directory
    sys::UniqueFd dir_b;      // B's entry opened, when a directory
    struct stat st_c {};
    bool have_st_c = false;
    struct stat st_b {};
    bool a_classified = false;
    bool b_synced = false;       // B's directory now carries C's owner and mode
    bool c_default_acl = false;  // C's directory has a default ACL (when b_synced)
    bool b_created = false;      // B's directory was made by this run
    bool no_descend = false;     // the entry's B side must not be entered
    FileType typeA = FileType::NotExist;
    FileType typeB = FileType::NotExist;
    FileType typeC = FileType::NotExist;
  };

  Frame& FrameAt(size_t depth);
  Status ProcessEntry(size_t depth);
  void Descend(size_t depth, Entry& e);

  Loc LocA(const Entry& e) const;
  Loc LocB(const Entry& e) const;
  Loc LocC(const Entry& e) const;
  LazyPath PathA() const { return {layerA_, rel_}; }
  LazyPath PathB() const { return {layerB_, rel_}; }
  LazyPath PathC() const { return {layerC_, rel_}; }
  DstState CreatedIn(Frame& f);
  bool InheritsAcls(Frame& f);

  // Classification of the entry in each layer.
  Status classifyA(Entry& e);
  Status classifyB(Entry& e);
  Status classifyC(Entry& e);

  // The rules. mergeFile's true result means: do not descend.
  Result<bool> mergeFile(Entry& e);
  Status mergeWhiteoutFile(Entry& e);
  Status mergeDirectory(Entry& e);
  Status syncDirectoryAttributes(Entry& e);
  Status recreateAsDirectory(Entry& e);
  Status syncDirectoryMetadata(Entry& e, bool remove_extra);
  Status mergeOpaqueDirectory(Entry& e);
  Status mergeRegularFile(Entry& e);
  Status removeB(Entry& e);
  Status openDirB(Entry& e);

  // Replacing B's entry without a gap (see replace.h).
  Status checkB(Entry& e);
  Status prepareReplace(Entry& e);
  Loc TmpB(const Entry& e, const char* tmp) const;
  Status put(Entry& e, const char* tmp, bool new_is_dir, bool drop_on_failure = true);
  void dropTemp(Entry& e, const char* tmp, bool is_dir);
  Status copyEntry(Entry& e, const char* tmp);
  Status checkMetacopy(Entry& e);
  Status moveOver(Entry& e, bool is_dir);
  void cleanStale(Frame& f);
  Status checkUpperFeatures();

  const std::string& layerA_;
  const std::string& layerB_;
  const std::string& layerC_;
  MergeMode mode_;
  bool three_layers_;
  OpContext ctx_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::string rel_;  // the current entry's path relative to the layers
  uint64_t skipped_ = 0;
  int b_root_;
  TempName temps_;
  BGuard guard_;                // what B's side never crosses
  std::vector<DirId> b_chain_;  // B's root and every directory above it
  NameList scratch_;            // B's names, for stale temporaries
  OpContext::LinkMap links_;
};

}  // namespace orvane::overlay

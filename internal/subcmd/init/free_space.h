// What a copy-mode merge of an upper directory into a prepared copy will
// take from the copy's file system, and the check of it against what that
// file system has free, made before a merge changes anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::subcmd::init {

/// Bytes and inodes a merge takes (or, as the free figures, has).
struct SpaceFigures {
  uint64_t bytes = 0;
  uint64_t inodes = 0;
};

/// What copying the upper directory `upper` into `backup` takes: every
/// entry of `upper` but its whiteouts and the directories `backup` already
/// has is a new inode, every file and symbolic link its data, rounded up to
/// `block` bytes; less the inodes and blocks of the entries of `backup` that
/// they replace and that nothing else links to. What whiteouts and opaque
/// directories remove is not counted (the figure errs on the large side).
/// Fails when the upper cannot be read.
Result<SpaceFigures> copyMergeNeeds(const std::string& backup, const std::string& upper,
                                    uint64_t block);

/// One sub-tree of a copy-mode merge: its name, the prepared copy and the
/// upper directory.
struct CopyMerge {
  std::string name, backup, upper;
};

/// Fails, before anything changes, when the merges of `merges` together need
/// more blocks or inodes than a file system they write to has free (what is
/// left to others than root): "not enough free space on the file system of
/// %s for the copy merge of %s: it needs %s and %d inodes, %s and %d inodes
/// are free". A file system that does not count inodes is checked for its
/// blocks only.
Status checkCopyMergeSpace(const std::vector<CopyMerge>& merges);

}  // namespace orvane::subcmd::init

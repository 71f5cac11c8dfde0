// The merger's two enumerations: the class of a layer's entry and the way
// the entries of the upper layer reach the layer below. Every part of the
// merger uses them, from the classifier up to the merger's interface.
#pragma once

#include <string>

namespace orvane::overlay {

/// How the entries of layer C reach layer B.
enum class MergeMode : unsigned { None = 0, HardLink = 1, Copy = 2, Move = 3 };

/// "None", "HardLink", "Copy", "Move"; "UnknownMergeMode(%d)" otherwise.
std::string ToString(MergeMode mode);

/// The class of one layer's entry at one relative path.
enum class FileType : int {
  Unknown = 0,
  NotExist,
  Regular,
  Whiteout,
  CharDevice,
  BlockDevice,
  NamedPipe,
  Symlink,
  Socket,
  Dir,
  OpaqueDir,
};

/// The type's name ("Regular", "OpaqueDir", ...); "Unknown" for values
/// outside the enumeration.
std::string ToString(FileType type);

}  // namespace orvane::overlay

#include "pkg/log/logger.h"

int main(int argc, char** argv) {
  orvane::log::Init(argc, argv);
  orvane::log::SetVerbose(true);
  return 0;
}

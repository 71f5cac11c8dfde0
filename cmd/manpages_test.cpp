// The man pages of the two tools, generated from their command trees.
#include "cmd/manpages.h"

#include <gtest/gtest.h>

#include "cmd/entry.h"
#include "internal/interfaces/interfaces.h"
#include "internal/subcmd/writable/writable.h"

namespace orvane::entry {
namespace {

std::string Page(const std::string& name) {
  interfaces::InitCodeTables();
  subcmd::writable::Init();
  auto root = NewRootCommand();
  root->Version = "9.9";
  AttachApp(*root, BuildAppTable().at(name));
  return root->GenManPage(ManPageFor(name, "9.9"));
}

TEST(ManPages, SectionsAndCommandsOfBothTools) {
  struct Case {
    const char* tool;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"orvane-init",
       {".TH \"ORVANE\\-INIT\" \"8\" \"\" \"orvane 9.9\" \"System Administration\"\n",
        ".SH NAME\norvane\\-init \\- orvane\\-init is a tool for initialization operations\n",
        ".SS \"orvane\\-init merge\\-var\\-upper [flags]\"\n",
        ".SS \"orvane\\-init merge\\-modification usrLower:dataDeployPath:sysDeployPath upperDir "
        "[flags]\"\n",
        "\\fB\\-\\-deploy\\-dir\\fR \\fIstring\\fR\n", "\\fB\\-m\\fR, \\fB\\-\\-mode\\fR",
        "(default \"link\")", "\\fB\\-\\-version\\fR\n", ".SH FILES\n", ".SH ENVIRONMENT\n",
        ".SH \"EXIT STATUS\"\n", ".SH BOOT\n", ".SH EXAMPLES\n", "/etc/orvane\\-ctl/boot.env",
        ".SS \"orvane\\-init completion bash [flags]\"\n", ".BR orvane\\-writable (8)"}},
      {"orvane-writable",
       {".SH NAME\norvane\\-writable \\- orvane\\-writable is a tool for managing",
        // trigger is left out of --help's list, but it is what the boot runs.
        ".SS \"orvane\\-writable trigger [flags]\"\n",
        ".SS \"orvane\\-writable set whitelist [flags]\"\n",
        "\\fB\\-r\\fR, \\fB\\-\\-rootdir\\fR \\fIstring\\fR\n", "/run/orvane\\-writable/booted",
        "/etc/orvane\\-ctl/writable.json", "orvane.skip", ".BR orvane\\-init (8)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string page = Page(c.tool);
    for (const std::string& want : c.want) {
      EXPECT_NE(page.find(want), std::string::npos) << want << "\n---\n" << page;
    }
    // The help command is not a command of the tool, and no line may start
    // a roff request by accident.
    EXPECT_EQ(page.find("help [command]"), std::string::npos);
    EXPECT_EQ(page.find("\n'"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::entry

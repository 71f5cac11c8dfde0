/*
 * Assembles the hand-written part of a tool's man page as plain data. ManPageFor reduces the tool
 * name to one flag, init, and passes it to the helpers whose text depends on it, so that text
 * common to both tools is written once. The order of the push_back calls is the order of
 * page.sections: FILES, ENVIRONMENT, EXIT STATUS, BOOT, EXAMPLES. Nothing is read from the system
 * here; the caller hands the result to GenManPage of the root command, which combines it with the
 * command tree.
 */
#include "cmd/manpages.h"

namespace orvane::entry {

namespace {

// Builds the list both tools share, then appends the merge variables when `init` is true. Names
// and defaults are literals, so a change where a variable is read has to be repeated here by hand.
cli::ManSection Environment(bool init) {
  cli::ManSection s{.title = "ENVIRONMENT", .intro = "", .items = {}};
  // The assignment replaces the whole list, so the appends for orvane-init must stay below it.
  // Descriptions are plain text: the page test expects names such as orvane\-ctl, with a backslash
  // that these literals lack, so roff escaping is added later and must not be typed in.
  s.items = {
      {"QEL_DEBUG",
       "Present (with any value, even empty): every logger logs at debug, unless "
       "QEL_DEBUG_LEVEL is set."},
      {"QEL_DEBUG_LEVEL",
       "The log level: disable, fatal, error, warning, info or debug (anything else means "
       "info). It wins over QEL_DEBUG and the marker file."},
      {"QEL_DEBUG_MATCH",
       "A regular expression searched in each logger's name: the loggers it selects log at "
       "debug (or at QEL_DEBUG_LEVEL), every other logger is silent."},
      {"QEL_DEBUG_CONSOLE",
       "Present: each log line on standard error starts with the time, the host name, the "
       "logger's name and the process id."},
      {"JOURNAL_STREAM",
       "Set by systemd for a unit whose standard error is the journal. When it names the "
       "standard error of the process, each log line carries its priority in the form the "
       "journal reads (\"<3>\" for errors) and no copy goes to the system log, so that every "
       "line reaches the journal once, at its priority. When it names standard output, the "
       "failure line \"Execute failed: ...\" starts with \"<3>\", so that the reason is stored "
       "at priority err."},
  };
  // Zero means something different from the default in only one of the two: 0 workers is the
  // default, while readahead runs 4 threads unless the variable is set, and 0 turns it off.
  if (init) {
    s.items.push_back({"ORVANE_MERGE_WORKERS",
                       "The number of worker threads of the copy mode (default: 0, everything "
                       "on the walking thread)."});
    s.items.push_back({"ORVANE_MERGE_READAHEAD",
                       "The number of threads that read the layers ahead of the merge's walk "
                       "(default: 4; 0: none)."});
  }
  return s;
}

// Takes no flag because both pages carry the same text; what differs for orvane-writable under
// --json is spelled out inside the item for status 1.
cli::ManSection ExitStatus() {
  return {.title = "EXIT STATUS",
          .intro = "",
          .items = {
              {"0", "Success, also for a command that only printed help or usage."},
              {"1",
               "Any failure. The reason is one line \"Execute failed: ...\" on standard output "
               "(for orvane-writable under --json, a coded failure is a JSON envelope "
               "instead); log lines go to standard error and to the system log."},
          }};
}

// Combines one intro with one of two unit lists. The intro stands on both pages, so it has to stay
// true for both tools, even where it speaks of merges.
cli::ManSection Boot(bool init) {
  // Adjacent literals are joined with nothing between them, so a piece that ends inside a sentence
  // carries its own trailing space; without it "Their " and "arguments" would run together.
  cli::ManSection s{
      .title = "BOOT",
      .intro =
          "The package starts the tools from systemd units and from the initramfs. Their "
          "arguments come from one file, /etc/orvane-ctl/boot.env, read as data and never "
          "run: NAME=value lines (the value in single or double quotes when it holds "
          "spaces), comments and blank lines; an unknown name, a malformed line or a "
          "relative path fails the unit, naming the file and line. A unit whose arguments "
          "are not set there does nothing. Before merge-modification the boot script removes "
          "the trash of earlier merges and makes each missing prepared copy L.bak; after a "
          "merge that succeeded it removes that merge's trash. The kernel command line "
          "switch orvane.skip (or orvane.skip=1) skips all of this boot work (for rescue); "
          "orvane.skip=0 does not.\n\n"
          "A failure does not stop the boot: the unit is marked failed, the error is on the "
          "console and in the journal, and the system goes on with the trees as they were "
          "(every swap is atomic, so nothing is half done); the next boot tries again.",
      .items = {}};
  if (init) {
    // The order matters to the wording: "after it" in the second item means the first unit, and
    // "the same merges" in the third means both units above.
    s.items = {
        {"orvane-initrd-merge-var-upper.service",
         "In the initramfs, after the root file system is mounted on /sysroot: "
         "merge-var-upper of ORVANE_VAR_LOWER and ORVANE_VAR_UPPER."},
        {"orvane-initrd-merge-modification.service",
         "In the initramfs, after it: merge-modification of ORVANE_MODIFICATION_LOWER and "
         "ORVANE_MODIFICATION_UPPER, with ORVANE_MODIFICATION_DEPLOY_DIR and "
         "ORVANE_MODIFICATION_MODE when set."},
        {"orvane-merge.service",
         "The same merges on a system started without an initramfs (a container), early in "
         "the boot and before orvane-writable.service."},
    };
  } else {
    s.items = {
        {"orvane-writable.service",
         "Runs orvane-writable trigger early in the boot (after local-fs.target, before "
         "sysinit.target), unless the initramfs has done it already."},
        {"orvane-initrd-writable.service",
         "Its form in the initramfs: orvane-writable trigger --rootdir /sysroot, before the "
         "switch to the root file system."},
    };
  }
  return s;
}

}  // namespace

// Fills the page and returns it by value, with no failure path. The comparison with "orvane-init"
// is exact and any other name gets the orvane-writable texts, so a third tool would need its own
// case wherever init is tested.
cli::ManPage ManPageFor(const std::string& name, const std::string& version) {
  cli::ManPage page;
  // The section is also part of an output path: the generator joins the name, "." and this text,
  // giving man/orvane-init.8. Changing it renames the file and leaves the "(8)" in see_also to be
  // changed as well.
  page.section = "8";
  page.source = "orvane " + version;
  page.manual = "System Administration";
  const bool init = name == "orvane-init";
  if (init) {
    page.sections.push_back(
        {.title = "FILES",
         .intro = "",
         .items = {
             {"/etc/orvane-ctl/orvane-ctl.conf",
              "The suite's global settings (INI); when it cannot be read, "
              "/root/etc/orvane-ctl/orvane-ctl.conf, else the defaults."},
             {"/etc/orvane-ctl/boot.env",
              "The boot merges' arguments, read by the units and the initramfs scripts (see "
              "BOOT)."},
             {"L.bak, L.trash",
              "merge-modification merges into the prepared copy L.bak of each lower directory "
              "L (made by the boot script), swaps it with L and leaves the old tree as L.trash "
              "(L.<random>.trash when that name is taken), which the boot script removes."},
             {"tmp-upper-S-*.trash",
              "Beside each upper directory: the old upper tree of the sub-tree S (usr, etc, "
              "opt), swapped for an empty directory."},
             {"/run/orvane-ctl/merge-modification-*",
              "The read-only overlay of the deployment's lower layers during a "
              "merge-modification; unmounted and removed when it ends."},
             {"DEPLOY/config",
              "A deployment's configuration (INI) naming its opt layers, read through "
              "--deploy-dir; the opt layers lie under /persistent/overlay/data."},
             {"/var/cache/qel_debug", "When it exists, the loggers log at debug."},
         }});
  } else {
    // The intro decides how the paths are read: with --rootdir /sysroot, /etc/fstab means
    // /sysroot/etc/fstab, while /run/orvane-writable/booted stays as written.
    page.sections.push_back(
        {.title = "FILES",
         .intro = "Paths below --rootdir (default /) unless they start with /run.",
         .items = {
             {"/etc/orvane-ctl/writable.json",
              "The configuration, always replaced as a whole. The commands do not create "
              "/etc/orvane-ctl; the package does."},
             {"/.orvane-writable/etc/upper/orvane-ctl/writable.json",
              "A configuration changed while /etc was a writable layer; trigger prefers it and "
              "copies it over the configuration."},
             {"/.orvane-writable, /home/.orvane-writable, /persistent/.orvane-writable",
              "The layer stores: for each overlaid directory T the layer T/upper and T/work, "
              "and the list .files of the entries the mount point had when cleaning began."},
             {"/etc/fstab",
              "Below a --rootdir other than /, its entries are mounted by trigger; its bind "
              "entries are mounted over the layers."},
             {"/run/orvane-writable/booted",
              "Written by trigger: \"overlay\" or \"remount\", the method of this boot; read by "
              "status."},
             {"/etc/orvane-ctl/orvane-ctl.conf", "The suite's global settings (INI)."},
             {"/var/cache/qel_debug", "When it exists, the loggers log at debug."},
         }});
  }
  // These calls stand between the two tool-specific branches so that both pages get these
  // sections, in the same order.
  page.sections.push_back(Environment(init));
  page.sections.push_back(ExitStatus());
  page.sections.push_back(Boot(init));
  if (init) {
    // The merge-modification example passes three directories joined by colons, then the upper
    // directory, matching the usage usrLower:dataDeployPath:sysDeployPath upperDir.
    page.sections.push_back(
        {.title = "EXAMPLES",
         .intro = "",
         .items = {
             {"orvane-init merge-var-upper /var/lower /var/upper",
              "Folds the upper layer /var/upper into /var/lower, so that /var/lower alone shows "
              "what the overlay of both showed."},
             {"orvane-init merge-modification --deploy-dir /sysroot/persistent/ostree/data/ID "
              "/sysroot/deploy/usr:/sysroot/data/ID/x:/sysroot/system/ID/x "
              "/sysroot/overlay/usr-upper",
              "Merges the deployment ID's changes of usr and etc (and opt, when its "
              "configuration names an opt lower layer) and swaps the merged trees into place."},
             {"QEL_DEBUG_MATCH=overlay orvane-init merge-var-upper a b",
              "The same merge with the merger's debug steps shown."},
         }});
  } else {
    page.sections.push_back(
        {.title = "EXAMPLES",
         .intro = "",
         .items = {
             {"orvane-writable enable -y -d /usr,/opt -c",
              "From the next boot on, /usr and /opt are writable through overlay layers that "
              "are emptied at every boot."},
             {"orvane-writable set whitelist /usr/local,/opt/keep",
              "Changes below these paths survive the cleaning."},
             {"orvane-writable status --json", "The configuration and the method of this boot."},
             {"orvane-writable trigger --rootdir /sysroot",
              "What the initramfs unit runs: the configuration of /sysroot put into effect."},
             {"orvane-writable disable -y", "The layers' data is discarded at the next boot."},
         }});
  }
  // Each page refers to the other tool, not to itself. Entries keep the form name(section), from
  // which the page test expects a line such as ".BR orvane\-writable (8)".
  page.see_also = {init ? "orvane-writable(8)" : "orvane-init(8)", "systemd.kernel-command-line(7)",
                   "dracut(8)", "initramfs-tools(7)"};
  return page;
}

}  // namespace orvane::entry

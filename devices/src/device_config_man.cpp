// device.conf(5), made from the key table: the page names every key the
// parser takes, with the default `vornsim init` writes.
#include "device_config_man.h"

#include "device_config.h"

namespace device {
namespace {

// Text for roff: a backslash is \e, a line may not start with a control
// character, and '-' is a minus sign where it is one (a hyphen elsewhere).
std::string Roff(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '-')) {
      out += "\\-";
    } else {
      out += ch;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string DeviceConfigManPage(std::string_view version) {
  std::string t;
  t += ".\\\" Made by the build from the key table of device.conf; do not edit.\n";
  t += ".TH DEVICE.CONF 5 \"\" \"VornShell " + Roff(version) + "\" \"File Formats\"\n";
  t += ".SH NAME\ndevice.conf \\- settings of a simulated VornShell device\n";
  t += ".SH SYNOPSIS\n.I DEVICE\\fB/device.conf\\fR\n";
  t += ".SH DESCRIPTION\n";
  t += "Every simulated device is a folder (see\n.BR vornsim (1));\n";
  t += "its\n.B device.conf\nsays which drivers the device has, how large its NAND chip is, which blocks are bad,\n";
  t += "and where a test makes a request fail or cuts the power.\n";
  t += ".BR vornshell (1)\nreads it at the start of every boot.\n";
  t += ".PP\nThe file is made of\n.RI \" key \" = \" value\"\nlines.\n";
  t += "A\n.B #\nstarts a comment, blank lines are ignored, and spaces around the key and the value are dropped.\n";
  t += "Numbers are decimal or hexadecimal with\n.BR 0x ;\n";
  t += "lists are separated by commas, and an empty value is an empty list.\n";
  t += "A key that is not set keeps its default;\n.B vornsim init\nwrites every key with its default and a comment.\n";
  t += "An unknown key, a repeated key or a value out of range stops the boot with a message that names the file,\n";
  t += "the line and the key.\n";
  std::string_view section;
  for (const auto& row : DeviceConfigKeys()) {
    if (row.section != section) {
      t += ".SH \"" + Roff(row.section) + "\"\n";
      t += ".TP\n";
      section = row.section;
    } else {
      t += ".TP\n";
    }
    if (row.setPerFolder) {
      std::string_view key = row.key;
      size_t open = key.find('<');
      size_t close = key.find('>');
      t += ".BI \"" + Roff(key.substr(0, open)) + "\" " + Roff(key.substr(open + 1, close - open - 1)) + "\n";
    } else {
      t += ".B " + Roff(row.key) + "\n";
    }
    t += Roff(row.help) + "\n";
    if (row.setPerFolder) {
      t += "For example:\n.RS\n.EX\n" + Roff(row.example) + "\n.EE\n.RE\n";
    } else if (row.defaultValue.empty()) {
      t += "Default: empty.\n";
    } else {
      t += "Default:\n.BR \"" + Roff(row.defaultValue) + "\" .\n";
    }
  }
  t += ".SH EXAMPLES\nA chip of 256 blocks with two bad ones, and the power cut at the 40th request of a boot:\n";
  t += ".PP\n.RS\n.EX\nnand.blocks = 256\nnand.bad_blocks = 9, 17\nnand.power_cut_after = 40\n.EE\n.RE\n";
  t += ".SH FILES\n.TP\n.IB DEVICE /device.conf\nthis file;\n.B vornsim init\nwrites it,\n";
  t += ".B vornsim init \\-\\-force\nwrites it again.\n";
  t += ".SH SEE ALSO\n.BR vornsim (1),\n.BR vornshell (1),\n.BR vornpack (1)\n";
  return t;
}

}  // namespace device

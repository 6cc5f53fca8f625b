// The --json documents of the programs, read by a real JSON parser
// (python3's) so that the tests see what any consumer sees.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_support.h"

namespace scenarios {

// A JSON document flattened by python3's parser: "boots[0].exit_code" ->
// the value as JSON text ("0", "true", "\"text\"", "null"); an object is "{}",
// an array "[N]". An invalid document fails the test.
inline std::map<std::string, std::string> ParseJson(const std::string& text) {
  static const char kFlatten[] = "import json, sys\n"
                                 "def walk(p, v):\n"
                                 "    if isinstance(v, dict):\n"
                                 "        print(p + '\\t{}')\n"
                                 "        for k, x in v.items(): walk(p + '.' + k if p else k, x)\n"
                                 "    elif isinstance(v, list):\n"
                                 "        print(p + '\\t[%d]' % len(v))\n"
                                 "        for i, x in enumerate(v): walk('%s[%d]' % (p, i), x)\n"
                                 "    else:\n"
                                 "        print(p + '\\t' + json.dumps(v))\n"
                                 "walk('', json.loads(open(sys.argv[1], encoding='utf-8').read()))\n";
  testsupport::TempDir scratch;
  testsupport::WriteFileBytes(scratch.path() / "doc.json", text);
  std::string out, err;
  EXPECT_EQ(testsupport::RunProgram({"/usr/bin/env", "python3", "-c", kFlatten, (scratch.path() / "doc.json").string()},
                                    &out, &err),
            0)
      << "not one JSON document:\n"
      << text << "\n"
      << err;
  std::map<std::string, std::string> fields;
  size_t from = 0;
  for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string line = out.substr(from, nl - from);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) fields[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return fields;
}

}  // namespace scenarios

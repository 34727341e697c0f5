#pragma once
// Topic templates: the topics a host writes, set once for a whole fleet. In a template "%h"
// stands for the host's name (OSTREL_HOSTNAME as the environment holds it) and "%%" for a
// '%'; every other character stands for itself. So "fleet/%h/status" is "fleet/pi/status" on
// the host pi.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ostrel {

// `topicTemplate` with "%h" replaced by `hostName` and "%%" by '%', the name inserted as it
// is (a '%' in it is not read again). Any other '%' fails, naming the byte offset of the '%':
//   "unknown sequence \"%x\" at offset <i>: write %h for the host name, %% for %"
//   "unknown sequence \"%\" followed by the byte 0x<hh> at offset <i>: ..." (a byte after the
//     '%' that is no printable character)
//   "a lone '%' at the end: write %% for %"
// (the sequence shown as the template holds it: the '%' and one UTF-8 character).
Result<std::string> expandTopicTemplate(std::string_view topicTemplate, std::string_view hostName);

}  // namespace ostrel

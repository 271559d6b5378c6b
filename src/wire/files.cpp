/*
 * Turns a DelabelState into its enumerator's name, or into its number when no enumerator has that
 * value.
 */
#include "wire/files.h"

namespace zk::wire {

std::string String(DelabelState s) {
  switch (s) {
    case DelabelUnknown:
      return "DelabelUnknown";
    case DelabelFailed:
      return "DelabelFailed";
    case DelabelOK:
      return "DelabelOK";
  }
  return "DelabelState(" + std::to_string(static_cast<int>(s)) + ")";
}

}  // namespace zk::wire

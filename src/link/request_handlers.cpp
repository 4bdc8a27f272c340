#include "link/request_handlers.h"

#include "common/printable.h"

namespace torvak {

std::string requestLogName(std::string_view kind, std::string_view requestId,
                           const MServerConfig& mserver) {
  // An id longer than a line is cut here already; the line's own cut hides where.
  std::string name =
      requestId.empty()
          ? "Požadavek bez id"
          : "Požadavek „" + std::string(requestId.substr(0, kPrintableLineLimit)) + "“";
  name += " (" + std::string(kind) + ", mServer " + mserver.Host + ":" +
          std::to_string(mserver.Port) + (mserver.UseHTTPS ? ", HTTPS)" : ")");
  return name;
}

}  // namespace torvak

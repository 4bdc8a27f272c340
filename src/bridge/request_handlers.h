// The service's requests carried out against the mServer, each answered with one result.
#pragma once

#include <functional>
#include <string_view>

#include "bridge/mserver_client.h"
#include "link/request_handlers.h"

namespace torvak {

class MServerRequestHandlers final : public RequestHandlers {
 public:
  // `print` gets one line per document handled ("[%s] %s\n"), for a console if there is one.
  MServerRequestHandlers(MServerOptions options, std::function<void(std::string_view)> print);

  void handleSendRequest(ResultChannel& client, const SendMessage& request) override;
  void handleTestRequest(ResultChannel& client, const TestMessage& request) override;

 private:
  const MServerOptions options_;
  const std::function<void(std::string_view)> print_;
};

}  // namespace torvak

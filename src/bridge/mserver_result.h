// The outcome of one mServer call, as the service is told of it.
#pragma once

#include <cstdint>
#include <string>

namespace torvak {

struct MServerResult {
  bool Success = false;
  std::string PohodaID;        // id of the record POHODA made (rdc:id)
  std::string DocumentNumber;  // number of the imported document (rdc:number)
  std::string Message;         // Czech success text of an import
  std::string Error;           // Czech text, an mServer note, or a transport failure's text
  int64_t HTTPStatus = 0;      // status of the answer a failure came from; 0 when none
  std::string Server;          // the mServer's name (status test)
  std::string Status;          // "running" after a successful status test
};

inline MServerResult failedResult(std::string error, int64_t httpStatus = 0) {
  MServerResult result;
  result.Error = std::move(error);
  result.HTTPStatus = httpStatus;
  return result;
}

}  // namespace torvak

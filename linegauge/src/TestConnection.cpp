/*
 * Passes a connection's failures on to the test processor, first turning a socket error into its
 * number and text.
 */
#include "TestConnection.h"

#include "ErrorText.h"
#include "TestProcessor.h"

namespace linegauge {

void TestConnection::Fail(int category, int code, const std::string& reason) {
  processor_->Fail(category, code, reason, 0);
}

void TestConnection::FailSocket(const boost::system::error_code& error) {
  const SocketError described = DescribeSocketError(error);
  Fail(-1000, described.code, described.text);
}

}  // namespace linegauge

// The test kinds: the parameters, the caller's results and the
// payload signature (not owned); they differ only in the request keyword.
#pragma once

#include <string>

#include "LineGauge.h"
#include "Protocol.h"
#include "Signature.h"

namespace linegauge {

class Test {
 public:
  Test(const TestParameters& parameters, TestResults& results) : parameters_(parameters), results_(results) {}
  virtual std::string RequestText() const { return BuildRequestLine(parameters_); }
  virtual const TestParameters& Parameters() const { return parameters_; }
  virtual TestResults& Results() { return results_; }
  virtual void SetSignature(Signature* signature) { signature_ = signature; }
  virtual Signature* GetSignature() const { return signature_; }
  virtual ~Test() = default;

 private:
  TestParameters parameters_;
  TestResults& results_;
  Signature* signature_ = nullptr;
};

// The request line begins with the kind's keyword; the parameters' test type
// selects it (BuildRequestLine), so the three kinds need no code of their own.
class TestTimebounded : public Test {
 public:
  using Test::Test;
};
class TestBytebounded : public Test {
 public:
  using Test::Test;
};
class TestFlowbounded : public Test {
 public:
  using Test::Test;
};

}  // namespace linegauge

/*
 * Hands the process arguments to one CLocalAgentApp, whose result becomes the exit status.
 */
#include "agent/app/CLocalAgentApp.h"

int main(int argc, char** argv) {
  CLocalAgentApp app;
  return app.Main(argc, argv);
}

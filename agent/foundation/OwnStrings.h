// The executable's own string table (texts 130, 131 and 57344).
#pragma once
#include <string>

// Empty when the number is not in the table.
std::string LoadOwnString(unsigned id);

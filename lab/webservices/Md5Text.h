// Lowercase hex MD5 of bytes: the digest text the services put in "Content-MD5".
#pragma once
#include <string>
#include <string_view>

std::string Md5Text(std::string_view bytes);

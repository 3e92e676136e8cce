// The trimming rules written plainly, a byte at a time: what the pass must
// write for any input. The fuzz target and the rule tests compare the pass
// with it.
#pragma once

#include <stddef.h>

#include <string>

inline bool model_white(char byte)
{
	return byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r' ||
	       byte == ' ';
}

inline void model_piece(std::string &piece, int &blank_run, std::string &out)
{
	while (!piece.empty() && model_white(piece.back()))
		piece.pop_back();
	if (!piece.empty())
		blank_run = 0;
	else if (++blank_run > 1)
		return;
	out += piece + "\r\n";
}

inline std::string trim_model(const char *data, size_t size)
{
	std::string out, piece;
	int blank_run = 0;
	for (size_t i = 0; i < size && data[i] != 0x1A; i++) {
		if (data[i] == '\r')
			continue;
		piece += data[i];
		if (data[i] == '\n' || piece.size() == 255) {
			model_piece(piece, blank_run, out);
			piece.clear();
		}
	}
	if (!piece.empty())
		model_piece(piece, blank_run, out);
	return out;
}

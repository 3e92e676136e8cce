// The trimming rules written plainly, a byte at a time: what the pass must
// write for any input. The fuzz target and the rule tests compare the pass
// with it. The rules themselves, the white space, the piece, Ctrl-Z, the
// carriage return and the blank run, come from the rules header, which
// every walk is held to here.
#pragma once

#include <stddef.h>

#include <string>

#include "../src/trim/rules.h"

inline void model_piece(std::string &piece, long long &blank_run, std::string &out)
{
	while (!piece.empty() && is_white_space((unsigned char)piece.back()))
		piece.pop_back();
	if (blank_run_writes(&blank_run, piece.size()))
		out += piece + "\r\n";
}

inline std::string trim_model(const char *data, size_t size)
{
	std::string out, piece;
	long long blank_run = 0;
	for (size_t i = 0; i < size && data[i] != CTRL_Z; i++) {
		if (is_dropped_on_reading((unsigned char)data[i]))
			continue;
		piece += data[i];
		if (data[i] == '\n' || piece.size() == PIECE_MAX) {
			model_piece(piece, blank_run, out);
			piece.clear();
		}
	}
	if (!piece.empty())
		model_piece(piece, blank_run, out);
	return out;
}

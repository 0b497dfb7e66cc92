// The repository's figures: restore rate and the bytes a chain of points
// stores, each against its baseline in the same run, and the measurements
// behind the repository's geometry (chunk size, index page size). The
// repository lives in a directory of the host's file system (TMPDIR).
#pragma once

#include <string>
#include <vector>

struct repo_sizes {
	int reps;
	long image_mib;	   // the image of the chain figures
	int points;	   // points of the chain
	long study_mib;	   // the image of the chunk-size study
	long index_chunks; // chunks of the device of the index-page study
};

// One measured figure: per repetition, the measured value and its baseline
// (baseline empty for a figure without one).
struct repo_series {
	std::string name, unit, note;
	std::vector<double> value, base;
	bool goal; // a figure whose ratio has a goal (the goals table)
};

// Runs the measurements into out; empty when they ran, else one line
// saying why they could not.
std::string repo_measure(const repo_sizes &z, std::vector<repo_series> &out);

// The Ceph backend's point write (a full point of incompressible data) and
// restore rates against the directory repository's on the same image, the
// two alternating in each repetition (which goes first alternates too). url
// names a Ceph pool; each repetition uses a namespace of its own and
// removes its objects after. Empty when measured, else one line saying why
// not.
std::string repo_ceph_measure(const repo_sizes &z, const std::string &url, std::vector<repo_series> &out);

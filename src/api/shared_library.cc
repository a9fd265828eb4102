// The shared library is the core plus an export list: this unit only gives the target a
// source of its own. The exports themselves live in exports.cc.

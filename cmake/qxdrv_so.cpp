// The shared library is the driver core linked whole; this unit only gives the target a source.

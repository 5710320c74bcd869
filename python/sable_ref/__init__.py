"""Golden reference of sable's acoustic model: an independent eager PyTorch
implementation, module by module, used to check the C++ library's numbers
and as the eager-Python peer in the benchmarks."""

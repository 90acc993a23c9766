// Index helpers for one-dimensional kernels. The host folds large dispatches into x and y
// groups, so a kernel must read its index through these and return for indices past its count.
// Include it after the local_size layout: gl_WorkGroupSize is (1, 1, 1) before it.

uint linearGroup() { return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x; }

uint linearIndex() { return linearGroup() * gl_WorkGroupSize.x + gl_LocalInvocationID.x; }

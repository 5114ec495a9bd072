// The server library; its parts live in the subfolders.

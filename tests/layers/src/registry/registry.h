// Below the dispatch.

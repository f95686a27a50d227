VoviredaZazode_Uploaded = { at = 1797481256, by = "dedirizer", companion = "0.2.6", batches = {} }

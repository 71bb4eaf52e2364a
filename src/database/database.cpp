namespace tavrin::database {}

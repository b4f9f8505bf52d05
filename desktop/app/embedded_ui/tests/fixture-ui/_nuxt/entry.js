console.log("entry")
